// Start-up: the seeded record count, the protocol on a new handle, an empty hub.
#include "recordpost/entry_point.h"
#include "tests/recordpost/hub_fixture.h"

namespace hub_test {
namespace {

// Each row sets the firmware's high count, the status its first GetNextHighMonotonicCount call
// returns, and the count the first logged record must carry.
struct SeedCase {
  const char *Name;
  uint32_t HighCount;
  EFI_STATUS ServiceStatus;
  uint64_t FirstCount;
};

void PrintTo(const SeedCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SeedTest : public HubTest, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(SeedTest, FirstRecordsCarryTheSeedThenCountUp) {
  const SeedCase &Case = GetParam();
  Firmware.SetHighMonotonicCount(Case.HighCount);
  // Only the first call to the service answers Case.ServiceStatus, and that call is the one
  // start-up makes to seed the count.
  Firmware.InjectFailure(Service::GetNextHighMonotonicCount, 1, Case.ServiceStatus);
  ASSERT_EQ(StartHub(), EFI_SUCCESS);

  for (int Index = 0; Index < 3; ++Index) {
    ASSERT_EQ(Log(EFI_DATA_RECORD_CLASS_DATA), EFI_SUCCESS);
  }
  // Counts rise by one per record from the seed: for HighCount 5 the seed is 5 << 32 =
  // 0x500000000, so the three records carry 0x500000000, 0x500000001 and 0x500000002.
  EXPECT_EQ(Drain(), (std::vector<uint64_t>{Case.FirstCount, Case.FirstCount + 1, Case.FirstCount + 2}));
}

// A warning status is not an EFI_ERROR, so the high count still seeds the count; an error status
// leaves the first record at zero.
INSTANTIATE_TEST_SUITE_P(
    HighCounts, SeedTest,
    ::testing::Values(SeedCase{"HighCountFive", 5, EFI_SUCCESS, 5ull << 32},
                      SeedCase{"TopHighCount", 0xFFFFFFFF, EFI_SUCCESS, 0xFFFFFFFFull << 32},
                      SeedCase{"WarningCountsAsSuccess", 3, EFI_WARN_UNKNOWN_GLYPH, 3ull << 32},
                      SeedCase{"ServiceFailsStartsAtZero", 5, EFI_DEVICE_ERROR, 0},
                      SeedCase{"ServiceUnsupportedStartsAtZero", 9, EFI_UNSUPPORTED, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The entry point itself, given an image handle as a firmware gives it.
TEST_F(HubTest, EntryPointInstallsTheProtocolOnANewHandleAndNothingElse) {
  EFI_HANDLE Image = Firmware.NewImageHandle();
  ASSERT_EQ(RecordPostEntryPoint(Image, Firmware.SystemTable()), EFI_SUCCESS);

  ASSERT_NE(gHubInstance.Handle, nullptr);
  EXPECT_NE(gHubInstance.Handle, Image);
  EXPECT_TRUE(Firmware.HandleExists(gHubInstance.Handle));
  EXPECT_EQ(Firmware.FindProtocol(gHubInstance.Handle, EFI_DATA_HUB_PROTOCOL::Guid), &gHubInstance.HubInterface);
  EXPECT_EQ(Firmware.FindProtocol(Image, EFI_DATA_HUB_PROTOCOL::Guid), nullptr);
  EXPECT_EQ(Firmware.HandlesWith(EFI_DATA_HUB_PROTOCOL::Guid).size(), 1u);

  // Start-up allocates nothing and leaves the level where it was.
  EXPECT_EQ(Firmware.ServicesCalled(), (std::vector<Service>{Service::GetNextHighMonotonicCount,
                                                    Service::InstallProtocolInterface}));
  // The install is given the address of the hub's own handle field, and the handle the firmware
  // writes there is the new one that differs from Image.
  auto Install = Firmware.CallsOf(Service::InstallProtocolInterface).at(0).InstallProtocolInterface();
  EXPECT_EQ(Install.Handle, &gHubInstance.Handle);
  EXPECT_EQ(Install.InterfaceType, EFI_NATIVE_INTERFACE);
  EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  // The lock records TPL_NOTIFY as its level, while the current level is back at TPL_APPLICATION
  // because the lock is not held.
  EXPECT_EQ(gHubInstance.Lock.LockTpl, TPL_NOTIFY);
  EXPECT_TRUE(HubIsUnlocked());
}

TEST_F(HubTest, FailedInstallationIsTheEntryPointsResult) {
  for (EFI_STATUS Failure : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
    // Failures are cleared on each pass, so only this pass's status is injected into the first
    // install call.
    Firmware.ClearFailures();
    Firmware.InjectFailure(Service::InstallProtocolInterface, 1, Failure);
    EXPECT_EQ(StartHub(), Failure);
    // A failed install leaves no hub and no allocated block; after all three passes, no handle
    // carries the protocol.
    EXPECT_EQ(Hub, nullptr);
    EXPECT_EQ(Firmware.LiveBlockCount(), 0u);
  }
  EXPECT_TRUE(Firmware.HandlesWith(EFI_DATA_HUB_PROTOCOL::Guid).empty());
}

TEST_F(StartedHubTest, EmptyHubAnswersNotFoundAndWritesNoCount) {
  NextResult Start = Next(0);
  EXPECT_EQ(Start.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Start.Record, nullptr);
  EXPECT_EQ(Start.Count, 0u);

  // With nothing stored, the count passed in comes back unchanged, 7 in and 7 out, alongside
  // EFI_NOT_FOUND.
  NextResult ByNumber = Next(7);
  EXPECT_EQ(ByNumber.Status, EFI_NOT_FOUND);
  EXPECT_EQ(ByNumber.Record, nullptr);
  EXPECT_EQ(ByNumber.Count, 7u);
}

}  // namespace
}  // namespace hub_test
