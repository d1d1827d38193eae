// Exclusion on a single processor: while the lock is held the holder runs at
// the lock's raised priority level, so no notification at or below it can cut
// in. With no other thread there is nobody to wait for, so a second acquire
// is turned away at once instead of spinning.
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
