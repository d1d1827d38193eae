// The data hub's lock as the tests and the hub comparison check and take it.
// The lock is not recursive, so a hold count other than 0 or 1 is a fault of
// its own and neither check passes it (header only).
#pragma once

#include "recordpost/hub_instance.h"

namespace test_support {

inline bool HubLockIsFree(const HUB_INSTANCE &Hub) { return Hub.Lock.HoldCount == 0; }

inline bool HubLockIsHeldOnce(const HUB_INSTANCE &Hub) { return Hub.Lock.HoldCount == 1; }

// Holds the lock as another caller of the hub would, so that the hub's own
// calls meet it taken; answers what the acquire answered.
inline EFI_STATUS HoldHubLock(HUB_INSTANCE &Hub) { return TplLockAcquireOrFail(&Hub.Lock); }

inline void ReleaseHubLock(HUB_INSTANCE &Hub) { TplLockRelease(&Hub.Lock); }

}  // namespace test_support
