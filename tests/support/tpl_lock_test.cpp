// The TPL lock: acquiring raises to its level, a second acquire is refused
// without touching anything, and release restores the level it found.
#include "support/tpl_lock.h"

#include <vector>

#include "support_fixture.h"

namespace support_test {
namespace {

using substitute::Service;

class TplLockTest : public LiveFirmwareTest {};

TEST_F(TplLockTest, InitializeSetsAFreeLock) {
  TPL_LOCK Lock{99, 99, 99};
  TplLockInitialize(&Lock, TPL_NOTIFY);
  EXPECT_EQ(Lock.LockTpl, TPL_NOTIFY);
  EXPECT_EQ(Lock.SavedTpl, 0u);
  EXPECT_EQ(Lock.HoldCount, 0u);
  EXPECT_TRUE(Firmware.CallLog().empty());
}

TEST_F(TplLockTest, AcquireDenyRelease) {
  TPL_LOCK Lock;
  TplLockInitialize(&Lock, TPL_NOTIFY);

  ASSERT_EQ(TplLockAcquireOrFail(&Lock), EFI_SUCCESS);
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(Lock.HoldCount, 1u);
  EXPECT_EQ(Lock.SavedTpl, TPL_APPLICATION);
  ASSERT_EQ(Firmware.CallCount(Service::RaiseTPL), 1u);
  EXPECT_EQ(Firmware.CallsOf(Service::RaiseTPL)[0].RaiseTPL().NewTpl, TPL_NOTIFY);

  // Refused before any RaiseTPL: the level, the saved level and the count stay.
  EXPECT_EQ(TplLockAcquireOrFail(&Lock), EFI_ACCESS_DENIED);
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(Lock.HoldCount, 1u);
  EXPECT_EQ(Lock.SavedTpl, TPL_APPLICATION);
  EXPECT_EQ(Firmware.CallCount(Service::RaiseTPL), 1u);
  EXPECT_EQ(Firmware.CallCount(Service::RestoreTPL), 0u);

  TplLockRelease(&Lock);
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Lock.HoldCount, 0u);
  ASSERT_EQ(Firmware.CallCount(Service::RestoreTPL), 1u);
  EXPECT_EQ(Firmware.CallsOf(Service::RestoreTPL)[0].RestoreTPL().OldTpl, TPL_APPLICATION);

  EXPECT_EQ(TplLockAcquireOrFail(&Lock), EFI_SUCCESS);
  TplLockRelease(&Lock);
}

TEST_F(TplLockTest, ReleaseRestoresTheLevelInForceAtAcquire) {
  TPL_LOCK Lock;
  TplLockInitialize(&Lock, TPL_NOTIFY);
  EFI_TPL Outer = Firmware.BootServices()->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(TplLockAcquireOrFail(&Lock), EFI_SUCCESS);
  EXPECT_EQ(Lock.SavedTpl, TPL_CALLBACK);
  TplLockRelease(&Lock);
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_CALLBACK);
  Firmware.BootServices()->RestoreTPL(Outer);
}

// A lock at some level, held, and a notification at TPL_NOTIFY that tries
// it and lets go of it again when it gets it.
class HeldLockTest : public LiveFirmwareTest {
 protected:
  TPL_LOCK Lock;
  std::vector<EFI_STATUS> Results;
  EFI_EVENT Event = nullptr;

  void HoldAt(EFI_TPL LockTpl) {
    TplLockInitialize(&Lock, LockTpl);
    ASSERT_EQ(Firmware.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &TryTheLock, this, &Event),
              EFI_SUCCESS);
    ASSERT_EQ(TplLockAcquireOrFail(&Lock), EFI_SUCCESS);
  }
  void TearDown() override { Firmware.BootServices()->CloseEvent(Event); }

  static void EFIAPI TryTheLock(EFI_EVENT, void *Context) {
    auto *Test = static_cast<HeldLockTest *>(Context);
    EFI_STATUS Status = TplLockAcquireOrFail(&Test->Lock);
    Test->Results.push_back(Status);
    if (!EFI_ERROR(Status)) {
      TplLockRelease(&Test->Lock);
    }
  }
};

// Above the lock's level the notification runs inside SignalEvent while the
// lock is held and is refused; the lock is left as it was.
TEST_F(HeldLockTest, ANotificationAboveTheLockFindsItHeld) {
  HoldAt(TPL_CALLBACK);
  Firmware.BootServices()->SignalEvent(Event);
  EXPECT_EQ(Results, std::vector<EFI_STATUS>{EFI_ACCESS_DENIED});
  EXPECT_EQ(Lock.HoldCount, 1u);
  EXPECT_EQ(Lock.SavedTpl, TPL_APPLICATION);
  TplLockRelease(&Lock);
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
}

// At the lock's level the notification waits for the release, and by then
// the hold is dropped: release lowers the count before it restores the level.
TEST_F(HeldLockTest, ANotificationDeferredByTheLockFindsItFree) {
  HoldAt(TPL_NOTIFY);
  Firmware.BootServices()->SignalEvent(Event);
  EXPECT_TRUE(Results.empty());
  TplLockRelease(&Lock);
  EXPECT_EQ(Results, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(Lock.HoldCount, 0u);
}

}  // namespace
}  // namespace support_test
