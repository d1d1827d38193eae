// Byte loops of the probe's own, so that its bookkeeping calls no firmware
// service: a wrong service slot then shows up in what the drivers did.
#pragma once

#include <stdint.h>

inline void CopyBytes(uint8_t *Destination, const uint8_t *Source, uint64_t Length) {
  for (uint64_t Index = 0; Index < Length; ++Index) {
    Destination[Index] = Source[Index];
  }
}

inline void FillBytes(uint8_t *Buffer, uint64_t Length, uint8_t Value) {
  for (uint64_t Index = 0; Index < Length; ++Index) {
    Buffer[Index] = Value;
  }
}

inline bool AllBytesAre(const uint8_t *Buffer, uint64_t Length, uint8_t Value) {
  for (uint64_t Index = 0; Index < Length; ++Index) {
    if (Buffer[Index] != Value) {
      return false;
    }
  }
  return true;
}
