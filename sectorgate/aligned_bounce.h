// Placing a device transfer inside a pool block that only the pool aligned.
#pragma once

#include "support/efi/base.h"

// Where a transfer starts inside Allocation, a pool block with IoAlign spare
// bytes (IoAlign > 1): just above the allocation's start, at the next address
// whose low bits under IoAlign - 1 are clear. For a power of two that is the
// next IoAlign boundary; for any other value it is still within IoAlign bytes
// of the start, so the transfer always fits in the spare room.
inline uint8_t *AlignedBounceStart(uint8_t *Allocation, uint32_t IoAlign) {
  uint64_t Misalignment = reinterpret_cast<uintptr_t>(Allocation) & uint32_t(IoAlign - 1);
  return Allocation + (IoAlign - Misalignment);
}
