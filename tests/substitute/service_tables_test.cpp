// The tables, the one-live-instance guard, the broken-rule channel, the call
// log and failure injection.
#include <gtest/gtest-spi.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "substitute_fixture.h"
#include "support/service_tables.h"

namespace substitute_test {
namespace {

using substitute::CallRecord;
using substitute::Service;
using substitute::SubstituteFirmware;

// The system table must point at the same boot and runtime tables the firmware hands out. Each
// header must carry its own fixed signature and a HeaderSize equal to the whole struct, so code
// that checks the size before reading slots sees every one.
TEST_F(FirmwareTest, TablesAreLinkedAndSealed) {
  EFI_SYSTEM_TABLE *System = Firmware.SystemTable();
  EXPECT_EQ(System->BootServices, Firmware.BootServices());
  EXPECT_EQ(System->RuntimeServices, Firmware.RuntimeServices());
  // Each table has a distinct signature constant, so handing one table's header to another fails
  // here.
  EXPECT_EQ(System->Hdr.Signature, 0x5453595320494249ull);
  EXPECT_EQ(Boot->Hdr.Signature, 0x56524553544f4f42ull);
  EXPECT_EQ(Firmware.RuntimeServices()->Hdr.Signature, 0x56524553544e5552ull);
  EXPECT_EQ(Boot->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(Firmware.RuntimeServices()->Hdr.HeaderSize, sizeof(EFI_RUNTIME_SERVICES));
  EXPECT_EQ(System->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
}

TEST_F(FirmwareTest, EverySlotButTheReservedOneIsFilled) {
  // The boot services table is read as a flat array of pointers starting right after the header;
  // this and the count below rely on every member past the header being pointer-sized.
  auto *Slots = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(Boot) + sizeof(EFI_TABLE_HEADER));
  size_t Count = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  // The Reserved member's index in that array is its offset past the header divided by the pointer
  // size; for example, 24 bytes past the header with 8-byte pointers gives slot 3.
  size_t ReservedSlot = (offsetof(EFI_BOOT_SERVICES, Reserved) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  for (size_t Index = 0; Index < Count; ++Index) {
    // Reserved is the one boot services slot allowed to stay null.
    if (Index != ReservedSlot) {
      EXPECT_NE(Slots[Index], nullptr) << "boot services slot " << Index;
    }
  }
  auto *Runtime = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(Firmware.RuntimeServices()) +
                                                  sizeof(EFI_TABLE_HEADER));
  // The runtime table has no reserved member, so every slot must be filled.
  for (size_t Index = 0; Index < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *); ++Index) {
    EXPECT_NE(Runtime[Index], nullptr) << "runtime services slot " << Index;
  }
}

// These services have filled slots but no behaviour: they answer EFI_UNSUPPORTED, write none of
// their outputs and add nothing to the call log.
TEST_F(FirmwareTest, UnimplementedServicesAnswerUnsupportedAndAreNotLogged) {
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EXPECT_EQ(Boot->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages), EFI_UNSUPPORTED);
  EXPECT_EQ(Boot->Stall(10), EFI_UNSUPPORTED);
  EXPECT_EQ(Boot->InstallMultipleProtocolInterfaces(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Firmware.RuntimeServices()->SetTime(nullptr), EFI_UNSUPPORTED);
  // ResetSystem returns nothing, so only the empty log below shows how it was handled.
  Firmware.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  // Pages started at 0, so this shows the refused AllocatePages wrote no address.
  EXPECT_EQ(Pages, 0u);
  EXPECT_TRUE(Firmware.CallLog().empty());
}

// EXPECT_DEATH runs the block in a child process; building a second firmware while the first is
// alive must abort it with a message containing "second SubstituteFirmware".
TEST(FirmwareLifetimeTest, ASecondLiveFirmwareAborts) {
  EXPECT_DEATH(
      {
        SubstituteFirmware First;
        SubstituteFirmware Second;
      },
      "second SubstituteFirmware");
}

// Construction publishes the instance through Active() and sets the three table globals. After the
// destructor runs, Active() and the two service-table globals read null.
TEST(FirmwareLifetimeTest, ConstructionSetsAndDestructionClearsActiveAndTheTables) {
  {
    SubstituteFirmware Firmware;
    EXPECT_EQ(SubstituteFirmware::Active(), &Firmware);
    EXPECT_EQ(gSystemTable, Firmware.SystemTable());
    EXPECT_EQ(gBootServices, Firmware.BootServices());
    EXPECT_EQ(gRuntimeServices, Firmware.RuntimeServices());
  }
  EXPECT_EQ(SubstituteFirmware::Active(), nullptr);
  EXPECT_EQ(gBootServices, nullptr);
  EXPECT_EQ(gRuntimeServices, nullptr);
}

// Every call through the table appends one record holding its Service tag, its arguments and its
// result, in call order.
TEST_F(FirmwareTest, CallLogHoldsArgumentsAndResultsInOrder) {
  void *Block = nullptr;
  ASSERT_EQ(Boot->AllocatePool(EfiBootServicesData, 24, &Block), EFI_SUCCESS);
  EXPECT_EQ(Boot->FreePool(Block), EFI_SUCCESS);
  // RaiseTPL answers the level it replaced, and the firmware starts at TPL_APPLICATION.
  EXPECT_EQ(Boot->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  Boot->RestoreTPL(TPL_APPLICATION);

  const auto &Log = Firmware.CallLog();
  ASSERT_EQ(Log.size(), 4u);
  EXPECT_EQ(Log[0].Which, Service::AllocatePool);
  EXPECT_EQ(Log[0].AllocatePool().PoolType, EfiBootServicesData);
  EXPECT_EQ(Log[0].AllocatePool().Size, 24u);
  // AllocatePool records the caller's out-pointer (&Block), while FreePool records the block
  // itself.
  EXPECT_EQ(Log[0].AllocatePool().Buffer, &Block);
  EXPECT_EQ(Log[1].Which, Service::FreePool);
  EXPECT_EQ(Log[1].FreePool().Buffer, Block);
  EXPECT_EQ(Log[2].Which, Service::RaiseTPL);
  EXPECT_EQ(Log[2].Result, TPL_APPLICATION);
  EXPECT_EQ(Log[3].Which, Service::RestoreTPL);
  EXPECT_EQ(Log[3].RestoreTPL().OldTpl, TPL_APPLICATION);
  // Reading a record through another service's accessor throws, so a test that picks the wrong
  // record fails loudly instead of reading the wrong arguments.
  EXPECT_THROW(Log[1].AllocatePool(), std::logic_error) << "a FreePool record read as AllocatePool";
  EXPECT_EQ(Firmware.CallCount(Service::AllocatePool), 1u);
  EXPECT_EQ(Firmware.CallsOf(Service::FreePool).size(), 1u);

  // Clearing the log also drops the per-service counts to zero.
  Firmware.ClearCallLog();
  EXPECT_TRUE(Firmware.CallLog().empty());
  EXPECT_EQ(Firmware.CallCount(Service::AllocatePool), 0u);
}

// Calls made before InjectFailure do not count toward the failing call number.
TEST_F(FirmwareTest, InjectedFailureHitsTheNthCallFromNowAndLeavesTheBufferAlone) {
  void *Kept = nullptr;
  ASSERT_EQ(Boot->AllocatePool(EfiBootServicesData, 8, &Kept), EFI_SUCCESS);  // before injection: not counted

  // With these arguments, the second AllocatePool from now and the one after it fail with
  // EFI_OUT_OF_RESOURCES. The four loop calls therefore give success, failure, failure, success.
  Firmware.InjectFailure(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, 2);
  std::vector<EFI_STATUS> Results;
  std::vector<void *> Blocks;
  for (int Call = 0; Call < 4; ++Call) {
    // Block is seeded with a marker, so a failed call that wrote its out-pointer would show up
    // below.
    void *Block = reinterpret_cast<void *>(uintptr_t{0x1234});
    Results.push_back(Boot->AllocatePool(EfiBootServicesData, 8, &Block));
    Blocks.push_back(Block);
  }
  EXPECT_EQ(Results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  EXPECT_EQ(Blocks[1], reinterpret_cast<void *>(uintptr_t{0x1234}));
  EXPECT_EQ(Blocks[2], reinterpret_cast<void *>(uintptr_t{0x1234}));
  // Three blocks are live: Kept plus the two loop calls that succeeded. The failed calls made
  // none.
  EXPECT_EQ(Firmware.LiveBlockCount(), 3u);
  auto Calls = Firmware.CallsOf(Service::AllocatePool);
  // There are five records: Kept's call plus the four loop calls. Calls[2] is the second loop
  // call, the first injected failure, and Calls[4] is the fourth loop call.
  ASSERT_EQ(Calls.size(), 5u);
  EXPECT_EQ(Calls[2].Result, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Calls[4].Result, EFI_SUCCESS);

  // These blocks are freed so the firmware's destruction finds nothing left unfreed to report.
  for (void *Block : {Kept, Blocks[0], Blocks[3]}) {
    EXPECT_EQ(Boot->FreePool(Block), EFI_SUCCESS);
  }
}

TEST_F(FirmwareTest, InjectionForEveryCallAndClearing) {
  EFI_HANDLE Handle = Firmware.NewHandle(kWidgetGuid, &Firmware);
  // A count of UINT64_MAX makes every call from the first on fail until ClearFailures.
  Firmware.InjectFailure(Service::HandleProtocol, 1, EFI_DEVICE_ERROR, UINT64_MAX);
  void *Interface = nullptr;
  for (int Call = 0; Call < 3; ++Call) {
    EXPECT_EQ(Boot->HandleProtocol(Handle, &kWidgetGuid, &Interface), EFI_DEVICE_ERROR);
  }
  // Interface stays null because no failed call wrote it.
  EXPECT_EQ(Interface, nullptr);
  Firmware.ClearFailures();
  EXPECT_EQ(Boot->HandleProtocol(Handle, &kWidgetGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Firmware);
}

// A warning is a success with news: the service does its work, and the
// warning replaces its answer only when that answer was a success.
TEST_F(FirmwareTest, InjectedWarningLetsTheServiceWorkAndReplacesOnlyASuccess) {
  EFI_HANDLE Handle = Firmware.NewHandle(kWidgetGuid, &Firmware);
  Firmware.InjectFailure(Service::AllocatePool, 1, EFI_WARN_BUFFER_TOO_SMALL);
  // The second HandleProtocol asks for a GUID the handle lacks. Its own EFI_UNSUPPORTED is an
  // error, so the warning does not replace it, as the recorded result confirms.
  Firmware.InjectFailure(Service::HandleProtocol, 1, EFI_WARN_WRITE_FAILURE, 2);

  void *Block = nullptr;
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 8, &Block), EFI_WARN_BUFFER_TOO_SMALL);
  // The block was really allocated despite the warning, so it is freed at the end.
  EXPECT_TRUE(Firmware.IsLiveBlock(Block));
  void *Interface = nullptr;
  EXPECT_EQ(Boot->HandleProtocol(Handle, &kWidgetGuid, &Interface), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(Interface, &Firmware);
  EXPECT_EQ(Boot->HandleProtocol(Handle, &kGadgetGuid, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(Firmware.CallsOf(Service::AllocatePool)[0].Result, EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Firmware.CallsOf(Service::HandleProtocol)[1].Result, EFI_UNSUPPORTED);
  EXPECT_EQ(Boot->FreePool(Block), EFI_SUCCESS);
}

// RaiseTPL returns a level rather than a status. Injecting into it is reported as a non-fatal
// gtest failure containing "cannot fail", which EXPECT_NONFATAL_FAILURE from gtest-spi.h catches.
TEST_F(FirmwareTest, InjectingIntoAServiceThatCannotFailIsReported) {
  EXPECT_NONFATAL_FAILURE(Firmware.InjectFailure(Service::RaiseTPL, 1, EFI_DEVICE_ERROR), "cannot fail");
}

// A sink that keeps the reports, for the test below.
std::vector<std::string> gKeptReports;
void KeepReport(const std::string &Report) { gKeptReports.push_back(Report); }

// SetViolationSink returns the sink it replaced. Freeing a pointer that is not a pool block
// answers EFI_INVALID_PARAMETER and sends exactly one report to KeepReport.
TEST_F(FirmwareTest, BrokenRulesGoToTheSinkInForce) {
  gKeptReports.clear();
  substitute::ViolationSink Previous = substitute::SetViolationSink(&KeepReport);
  uint8_t NotABlock = 0;
  EXPECT_EQ(Boot->FreePool(&NotABlock), EFI_INVALID_PARAMETER);
  // The old sink is restored before the ASSERT, so an early return cannot leave KeepReport
  // installed for later tests. Getting KeepReport back proves it was the sink in force.
  EXPECT_EQ(substitute::SetViolationSink(Previous), &KeepReport);
  ASSERT_EQ(gKeptReports.size(), 1u);
  EXPECT_NE(gKeptReports[0].find("is not a live pool block"), std::string::npos) << gKeptReports[0];
}

// Without a sink, as in a fuzzer or a benchmark, the first report ends the run.
TEST(FirmwareReportsTest, TheDefaultSinkPrintsAndAborts) {
  // In the child, the firmware is destroyed with one block unfreed, and with no sink that report
  // aborts. The parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH(
      {
        substitute::SetViolationSink(nullptr);
        SubstituteFirmware Firmware;
        void *Block = nullptr;
        Firmware.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block);
      },
      "1 pool block\\(s\\) never freed");
}

// GetTime answers the firmware's preset time until the test calls SetTime.
TEST_F(FirmwareTest, RuntimeServicesAnswerWhatTheTestSet) {
  EFI_RUNTIME_SERVICES *Runtime = Firmware.RuntimeServices();
  EFI_TIME Time{};
  ASSERT_EQ(Runtime->GetTime(&Time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Time.Year, 2026);
  EXPECT_EQ(Time.Month, 12);
  EXPECT_EQ(Time.Second, 30);

  // Fields follow EFI_TIME's order: Year 1999, Month 1, Day 2, Hour 3, Minute 4, Second 5, Pad1,
  // Nanosecond 6, TimeZone, Daylight, Pad2.
  EFI_TIME Other{1999, 1, 2, 3, 4, 5, 0, 6, 0, 0, 0};
  Firmware.SetTime(Other);
  EXPECT_EQ(Runtime->GetTime(&Time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Time.Year, 1999);

  // A failure is injected like any other; the caller's record stays alone.
  EFI_TIME Untouched{};
  Firmware.InjectFailure(Service::GetTime, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Runtime->GetTime(&Untouched, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Untouched.Year, 0);

  uint32_t Count = 77;
  // The preset value replaces the caller's 77 on the next successful call.
  Firmware.SetHighMonotonicCount(5);
  EXPECT_EQ(Runtime->GetNextHighMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 5u);
  Firmware.SetHighMonotonicCount(9);
  Firmware.InjectFailure(Service::GetNextHighMonotonicCount, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Runtime->GetNextHighMonotonicCount(&Count), EFI_DEVICE_ERROR);
  // The injected failure leaves Count at 5, not the 9 set just before.
  EXPECT_EQ(Count, 5u);
  // GetTime is counted three times, two successes and the injected failure, so failed calls are
  // logged too.
  EXPECT_EQ(Firmware.CallCount(Service::GetTime), 3u);
}

}  // namespace
}  // namespace substitute_test
