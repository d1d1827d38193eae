// Placing a device transfer inside a pool block that only the pool aligned.
#pragma once

#include "support/efi/base.h"

// Where a transfer starts inside Allocation, a pool block with IoAlign spare
// bytes (IoAlign > 1): Allocation + IoAlign - (Allocation AND (IoAlign - 1)).
// For a power of two that is the first IoAlign boundary strictly above the
// start (a whole IoAlign beyond an allocation already aligned). For any other
// value the mask keeps some low bits that are no remainder, so the result is
// no boundary of any kind; but the mask's value is below IoAlign, so the
// start still lies within IoAlign bytes and the transfer fits the spare room.
inline uint8_t *AlignedBounceStart(uint8_t *Allocation, uint32_t IoAlign) {
  uint64_t Misalignment = reinterpret_cast<uintptr_t>(Allocation) & uint32_t(IoAlign - 1);
  return Allocation + (IoAlign - Misalignment);
}
