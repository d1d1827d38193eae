// A lock that excludes by raising the task priority level and never waits.
#pragma once

#include "support/efi/base.h"

struct TPL_LOCK {
  EFI_TPL LockTpl;
  EFI_TPL SavedTpl;
  UINTN HoldCount;
};

void TplLockInitialize(TPL_LOCK *Lock, EFI_TPL Tpl);
// EFI_SUCCESS with the level raised to LockTpl, or EFI_ACCESS_DENIED at once
// when the lock is already held (it is not recursive).
EFI_STATUS TplLockAcquireOrFail(TPL_LOCK *Lock);
// Drops the hold and restores the level saved by the acquire; the lock must be held.
void TplLockRelease(TPL_LOCK *Lock);
