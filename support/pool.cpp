#include "support/pool.h"

#include "support/service_tables.h"

namespace {

// Sizes are counted in 64 bits; on IA32 one past 4 GiB cannot be asked for,
// and passing it on would ask for its low 32 bits instead. At 64 bits every
// size fits and the test folds away.
bool FitsUintn(uint64_t Size) { return Size <= UINTN(-1); }

}  // namespace

// The status is deliberately not examined: a firmware that fails an
// allocation leaves the pointer null, and null is what callers test.
void *AllocateBootPool(uint64_t Size) {
  void *Block = nullptr;
  if (FitsUintn(Size)) {
    gBootServices->AllocatePool(EfiBootServicesData, Size, &Block);
  }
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
  if (FitsUintn(Size)) {
    gBootServices->AllocatePool(EfiBootServicesData, Size, &Block);
  }
  if (Block != nullptr) {
    gBootServices->CopyMem(Block, Source, Size);
  }
  return Block;
}
