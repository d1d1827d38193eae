// A live substitute firmware; the support library reaches it through the
// service-table globals it sets when built.
#pragma once

#include <gtest/gtest.h>

#include "substitute/substitute_firmware.h"
#include "support/service_tables.h"

namespace support_test {

class CapturedFirmwareTest : public ::testing::Test {
 protected:
  substitute::SubstituteFirmware Firmware;
};

}  // namespace support_test
