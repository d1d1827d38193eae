// The main of every host test program: GoogleTest's, with each rule that the
// substitute firmware sees broken reported as a failure of the running test.
#include <gtest/gtest.h>

#include "substitute/substitute_firmware.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  substitute::SetViolationSink([](const std::string &Report) { ADD_FAILURE() << Report; });
  return RUN_ALL_TESTS();
}
