/*
 * Acquire raises the level and saves the previous one; release restores it. HoldCount only moves
 * between 0 and 1 because a second acquire is refused before anything changes.
 */
#include "support/tpl_lock.h"

#include "support/service_tables.h"

void TplLockInitialize(TPL_LOCK *Lock, EFI_TPL Tpl) {
  Lock->LockTpl = Tpl;
  Lock->SavedTpl = 0;
  Lock->HoldCount = 0;
}

EFI_STATUS TplLockAcquireOrFail(TPL_LOCK *Lock) {
  // Tested before raising, so a refused attempt leaves the level alone.
  if (Lock->HoldCount != 0) {
    return EFI_ACCESS_DENIED;
  }
  EFI_TPL Previous = gBootServices->RaiseTPL(Lock->LockTpl);
  Lock->HoldCount += 1;
  // Saved only after a successful raise, so a refused attempt never overwrites the level the
  // holder must restore.
  Lock->SavedTpl = Previous;
  return EFI_SUCCESS;
}

void TplLockRelease(TPL_LOCK *Lock) {
  Lock->HoldCount -= 1;
  gBootServices->RestoreTPL(Lock->SavedTpl);
}
