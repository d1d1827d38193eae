// CaptureServiceTables records the system table and both service tables.
#include "support_fixture.h"

namespace support_test {
namespace {

TEST(CaptureServiceTablesTest, StoresTheTablesAndSucceeds) {
  substitute::SubstituteFirmware Firmware;
  // The firmware set them when it was built; start from an image's nulls.
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
  int NotAHandle = 0;
  EXPECT_EQ(CaptureServiceTables(reinterpret_cast<EFI_HANDLE>(&NotAHandle), Firmware.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gSystemTable, Firmware.SystemTable());
  EXPECT_EQ(gBootServices, Firmware.BootServices());
  EXPECT_EQ(gRuntimeServices, Firmware.RuntimeServices());
  EXPECT_TRUE(Firmware.CallLog().empty());
}

}  // namespace
}  // namespace support_test
