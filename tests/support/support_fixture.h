// A fixture with a live substitute firmware for the test's length; the
// support library reaches it through the service-table globals the
// firmware sets when it is built.
#pragma once

#include <gtest/gtest.h>

#include "substitute/substitute_firmware.h"
#include "support/service_tables.h"

namespace support_test {

class LiveFirmwareTest : public ::testing::Test {
 protected:
  substitute::SubstituteFirmware Firmware;
};

}  // namespace support_test
