// The pool blocks a run gave back, as FreePool was handed them: where the
// drivers' bounce and sector buffers lay, read from the call log after the
// run (header only).
//
//   auto Freed = test_support::FreedBlocks(Rig.Firmware);
//   ASSERT_EQ(Freed.size(), 1u);
//   EXPECT_EQ(Rig.Device.Transfers()[0].Buffer, Freed[0]);
#pragma once

#include <cstdint>
#include <vector>

#include "substitute/substitute_firmware.h"

namespace test_support {

// The blocks of the FreePool calls since the call log was last cleared, in
// call order.
inline std::vector<const uint8_t *> FreedBlocks(const substitute::SubstituteFirmware &Firmware) {
  std::vector<const uint8_t *> Blocks;
  for (const substitute::CallRecord &Call : Firmware.CallsOf(substitute::Service::FreePool)) {
    Blocks.push_back(static_cast<const uint8_t *>(Call.FreePool().Buffer));
  }
  return Blocks;
}

}  // namespace test_support
