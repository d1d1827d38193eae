#include "support/pool.h"

#include "support/service_tables.h"

// The status is deliberately not examined: a firmware that fails an
// allocation leaves the pointer null, and null is what callers test.
void *AllocateBootPool(uint64_t Size) {
  void *Block = nullptr;
  gBootServices->AllocatePool(EfiBootServicesData, Size, &Block);
  return Block;
}

void *AllocateZeroedBootPool(uint64_t Size) {
  void *Block = AllocateBootPool(Size);
  if (Block != nullptr) {
    gBootServices->SetMem(Block, Size, 0);
  }
  return Block;
}

void *AllocateBootPoolCopy(uint64_t Size, const void *Source) {
  void *Block = nullptr;
  gBootServices->AllocatePool(EfiBootServicesData, Size, &Block);
  if (Block != nullptr) {
    gBootServices->CopyMem(Block, Source, Size);
  }
  return Block;
}
