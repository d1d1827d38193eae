/*
 * Over-allocates a pool block by Alignment bytes and rounds the start up, keeping the raw pointer
 * for FreeAlignedPool.
 */
#include "firmware_test/common/aligned_pool.h"

#include "support/pool.h"
#include "support/service_tables.h"

bool AllocateAlignedPool(uint64_t Size, uint32_t Alignment, ALIGNED_POOL *Block) {
  uint64_t Slack = Alignment > 1 ? Alignment : 0;
  Block->Allocation = AllocateBootPool(Size + Slack);
  if (Block->Allocation == nullptr) {
    Block->Data = nullptr;
    return false;
  }
  uint64_t Address = reinterpret_cast<uint64_t>(Block->Allocation);
  if (Slack != 0) {
    // Rounding up moves the start by at most Slack - 1 bytes, so Size bytes remain: a block at
    // 0x1004 with Alignment 16 gives Data 0x1010.
    Address = (Address + Slack - 1) & ~(Slack - 1);
  }
  Block->Data = reinterpret_cast<uint8_t *>(Address);
  return true;
}

void FreeAlignedPool(ALIGNED_POOL *Block) {
  if (Block->Allocation != nullptr) {
    gBootServices->FreePool(Block->Allocation);
  }
  Block->Allocation = nullptr;
  Block->Data = nullptr;
}
