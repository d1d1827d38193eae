// A live substitute firmware whose tables the support library has captured.
#pragma once

#include <gtest/gtest.h>

#include "substitute/substitute_firmware.h"
#include "support/service_tables.h"

namespace support_test {

class CapturedFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { CaptureServiceTables(nullptr, Firmware.SystemTable()); }

  substitute::SubstituteFirmware Firmware;
};

}  // namespace support_test
