// Bytes that stand for distinct content: position-dependent and seeded, so
// two fills with different seeds differ almost everywhere.
#pragma once

#include <cstdint>

namespace test_support {

inline void FillPattern(uint8_t *Bytes, uint64_t Count, uint32_t Seed) {
  uint32_t State = Seed * 2654435761u + 1;
  for (uint64_t Index = 0; Index < Count; ++Index) {
    State = State * 1103515245u + 12345u;
    Bytes[Index] = static_cast<uint8_t>(State >> 16);
  }
}

}  // namespace test_support
