// The pool that the hub allocates from in its benchmark: blocks carved one
// after another from a page-aligned arena whose pages are touched in
// advance, each behind a 16-byte header, as a firmware pool lays them out.
// The substitute firmware's own pool fills every block with a pattern, keeps
// guard bytes and two search-tree nodes per block and takes its memory from
// the host heap: that triples a record's footprint and adds a cost per block
// that grows with the number of blocks, which would be measured in place of
// the hub's own.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/efi/boot_services.h"

namespace bench {

class FirmwarePool {
 public:
  static constexpr uint64_t kHeaderBytes = 16;
  static constexpr uint64_t kArenaBytes = 64ull << 20;

  // Empties the pool and puts it in place of the pool services of Services.
  static void Serve(EFI_BOOT_SERVICES *Services) {
    static uint8_t *Storage = Touched(static_cast<uint8_t *>(std::aligned_alloc(4096, kArenaBytes)));
    Base_ = Storage;
    Used_ = 0;
    Services->AllocatePool = &Allocate;
    Services->FreePool = &Free;
  }

  // Takes the first Bytes of the pool out of every cache level, so that a
  // run that fits the caches and one that does not both start from memory.
  static void Evict(uint64_t Bytes) {
    for (uint64_t Offset = 0; Offset < Bytes && Offset < kArenaBytes; Offset += 64) {
      _mm_clflush(Base_ + Offset);
    }
    _mm_mfence();
  }

 private:
  static uint8_t *Touched(uint8_t *Arena) {
    std::memset(Arena, 0, kArenaBytes);
    return Arena;
  }

  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, void **Buffer) {
    uint64_t Step = (kHeaderBytes + Size + 15) & ~uint64_t{15};
    if (Step > kArenaBytes - Used_) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = Base_ + Used_ + kHeaderBytes;
    Used_ += Step;
    return EFI_SUCCESS;
  }

  // The hub never returns a record; a refused filter entry would simply stay.
  static EFI_STATUS EFIAPI Free(void *) { return EFI_SUCCESS; }

  static inline uint8_t *Base_ = nullptr;
  static inline uint64_t Used_ = 0;
};

}  // namespace bench
