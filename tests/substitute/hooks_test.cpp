// Hooks: code that runs when a service is called, before the firmware's
// answer or in its place, for as long as the hook object or its firmware lives.
#include <gtest/gtest-spi.h>

#include <memory>
#include <vector>

#include "substitute_fixture.h"

namespace substitute_test {
namespace {

using substitute::CallRecord;
using substitute::Service;
using substitute::ServiceHook;
using substitute::SubstituteFirmware;

// A Before hook sees the call already logged, may call services itself, and
// runs whoever answers, an injected error included.
TEST_F(FirmwareTest, BeforeHookRunsAheadOfEveryAnswer) {
  std::vector<UINTN> Sizes;
  size_t LoggedBeforeHook = 0;
  uint8_t Scratch[4] = {};
  ServiceHook Hook = Firmware.Before(Service::AllocatePool, [&](const CallRecord &Call) {
    Sizes.push_back(Call.AllocatePool().Size);
    LoggedBeforeHook = Firmware.CallLog().size();
    Boot->SetMem(Scratch, sizeof Scratch, 0x11);
  });
  Firmware.InjectFailure(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);

  void *Block = nullptr;
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 24, &Block), EFI_SUCCESS);
  void *Refused = nullptr;
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 40, &Refused), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Sizes, (std::vector<UINTN>{24, 40}));
  EXPECT_EQ(LoggedBeforeHook, 3u);
  EXPECT_EQ(Scratch[0], 0x11);
  EXPECT_EQ(Firmware.ServicesCalled(),
            (std::vector<Service>{Service::AllocatePool, Service::SetMem, Service::AllocatePool, Service::SetMem}));
  // The nested call did not take the outer call's result.
  EXPECT_EQ(Firmware.CallLog()[0].Result, EFI_SUCCESS);
  EXPECT_EQ(Firmware.CallLog()[2].Result, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Boot->FreePool(Block), EFI_SUCCESS);
}

// The newest Instead hook answers and the firmware does nothing; an injected
// error still answers first, and an injected warning replaces the hook's success.
TEST_F(FirmwareTest, InsteadHookAnswersInPlaceOfTheFirmware) {
  static uint8_t Arena[64];
  ServiceHook Older = Firmware.Instead(Service::AllocatePool, [](const CallRecord &) { return EFI_DEVICE_ERROR; });
  ServiceHook Newer = Firmware.Instead(Service::AllocatePool, [](const CallRecord &Call) {
    *Call.AllocatePool().Buffer = Arena;
    return EFI_SUCCESS;
  });

  void *Block = nullptr;
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 16, &Block), EFI_SUCCESS);
  EXPECT_EQ(Block, Arena);
  EXPECT_EQ(Firmware.LiveBlockCount(), 0u);

  Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  Firmware.InjectFailure(Service::AllocatePool, 2, EFI_WARN_BUFFER_TOO_SMALL);
  Block = nullptr;
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 16, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Block, nullptr);
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 16, &Block), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Block, Arena);

  Newer.Release();
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 16, &Block), EFI_DEVICE_ERROR);
}

TEST_F(FirmwareTest, HookEndsWithItsObject) {
  int Runs = 0;
  {
    ServiceHook Hook = Firmware.Before(Service::SignalEvent, [&](const CallRecord &) { ++Runs; });
    Boot->SignalEvent(nullptr);
    ServiceHook Moved = std::move(Hook);
    Boot->SignalEvent(nullptr);
  }
  Boot->SignalEvent(nullptr);
  EXPECT_EQ(Runs, 2);
}

// A hook object that outlives its firmware is inert, and the next firmware
// starts without it.
TEST(FirmwareHooksTest, HookEndsWithItsFirmware) {
  int Runs = 0;
  ServiceHook Outliving;
  {
    SubstituteFirmware First;
    Outliving = First.Before(Service::GetTime, [&](const CallRecord &) { ++Runs; });
    EFI_TIME Time{};
    First.RuntimeServices()->GetTime(&Time, nullptr);
  }
  SubstituteFirmware Second;
  EFI_TIME Time{};
  Second.RuntimeServices()->GetTime(&Time, nullptr);
  Outliving.Release();
  EXPECT_EQ(Runs, 1);
}

// A hook on a transfer sees the device's arguments, like any service.
TEST_F(FirmwareTest, HooksReachDeviceTransfers) {
  substitute::RamBlockDevice Device(512, 4);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Device.BlockIo();
  std::vector<EFI_LBA> Seen;
  ServiceHook Watch = Firmware.Before(Service::ReadBlocks, [&](const CallRecord &Call) {
    EXPECT_EQ(Call.ReadBlocks().This, BlockIo);
    Seen.push_back(Call.ReadBlocks().Lba);
  });
  ServiceHook Refuse = Firmware.Instead(Service::WriteBlocks, [](const CallRecord &) { return EFI_WRITE_PROTECTED; });
  uint8_t Buffer[512] = {0x42};

  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 3, sizeof Buffer, Buffer), EFI_SUCCESS);
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, 1, 2, sizeof Buffer, Buffer), EFI_WRITE_PROTECTED);

  EXPECT_EQ(Seen, std::vector<EFI_LBA>{3});
  EXPECT_EQ(Device.Bytes()[2 * 512], 0);
  ASSERT_EQ(Device.Transfers().size(), 2u);
  EXPECT_EQ(Device.Transfers()[1].Result, EFI_WRITE_PROTECTED);
}

TEST_F(FirmwareTest, RaiseTplTakesNoInsteadHook) {
  ServiceHook Hook;
  EXPECT_NONFATAL_FAILURE(Hook = Firmware.Instead(Service::RaiseTPL, [](const CallRecord &) { return EFI_SUCCESS; }),
                          "Before hooks only");
  EXPECT_EQ(Boot->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  Boot->RestoreTPL(TPL_APPLICATION);
}

}  // namespace
}  // namespace substitute_test
