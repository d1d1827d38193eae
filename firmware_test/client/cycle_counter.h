// A free-running counter of the processor, for the client's timings; only
// ratios of such counts are reported, so its rate does not matter: the
// time-stamp counter on x86, the generic timer's virtual count on AArch64
// (which ticks far slower than the core, so short spans may read 0).
#pragma once

#include <stdint.h>

inline uint64_t ReadCycleCounter() {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t Low;
  uint32_t High;
  __asm__ __volatile__("lfence\n\trdtsc" : "=a"(Low), "=d"(High) : : "memory");
  return (static_cast<uint64_t>(High) << 32) | Low;
#elif defined(__aarch64__)
  uint64_t Count;
  // The barrier keeps the read from moving ahead of the work it times.
  __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(Count) : : "memory");
  return Count;
#else
#error "no cycle counter for this processor"
#endif
}
