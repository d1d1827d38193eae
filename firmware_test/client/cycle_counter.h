// The processor's time-stamp counter, for the client's timings; only ratios
// of such counts are reported, so its rate does not matter.
#pragma once

#include <stdint.h>

inline uint64_t ReadCycleCounter() {
  uint32_t Low;
  uint32_t High;
  __asm__ __volatile__("lfence\n\trdtsc" : "=a"(Low), "=d"(High) : : "memory");
  return (static_cast<uint64_t>(High) << 32) | Low;
}
