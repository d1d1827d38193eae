// Small helpers shared by the substitute firmware's own tests.
#pragma once

#include <gtest/gtest.h>

#include "substitute/substitute_firmware.h"

namespace substitute_test {

constexpr EFI_GUID kWidgetGuid = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGadgetGuid = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 9}};

// A fixture whose firmware lives for the test; services are called through
// its table, as driver code calls them.
class FirmwareTest : public ::testing::Test {
 protected:
  substitute::SubstituteFirmware Firmware;
  EFI_BOOT_SERVICES *Boot = Firmware.BootServices();
};

}  // namespace substitute_test
