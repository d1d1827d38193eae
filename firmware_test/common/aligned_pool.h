// Pool blocks that meet a device's IoAlign, for the applications' own
// ReadBlocks calls (U-Boot refuses buffers that miss it).
#pragma once

#include <stdint.h>

struct ALIGNED_POOL {
  void *Allocation;
  uint8_t *Data;
};

// Size usable bytes from Data on, Data a multiple of Alignment (a power of
// two, or 0/1 for none); false when the pool is exhausted.
bool AllocateAlignedPool(uint64_t Size, uint32_t Alignment, ALIGNED_POOL *Block);
void FreeAlignedPool(ALIGNED_POOL *Block);
