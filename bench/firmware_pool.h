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

#include "substitute/substitute_firmware.h"

namespace bench {

class FirmwarePool {
 public:
  static constexpr uint64_t kHeaderBytes = 16;
  static constexpr uint64_t kArenaBytes = 64ull << 20;

  // Empties the pool and answers Firmware's AllocatePool and FreePool from
  // it for as long as this object lives.
  explicit FirmwarePool(substitute::SubstituteFirmware &Firmware) : Base_(Arena()) {
    using substitute::CallRecord;
    using substitute::Service;
    Allocate_ = Firmware.Instead(Service::AllocatePool, [this](const CallRecord &Call) {
      return Allocate(Call.AllocatePool().Size, Call.AllocatePool().Buffer);
    });
    // The hub never returns a record; a refused filter entry would simply stay.
    Free_ = Firmware.Instead(Service::FreePool, [](const CallRecord &) { return EFI_SUCCESS; });
  }

  // Takes the first Bytes of the pool out of every cache level, so that a
  // run that fits the caches and one that does not both start from memory.
  void Evict(uint64_t Bytes) const {
    for (uint64_t Offset = 0; Offset < Bytes && Offset < kArenaBytes; Offset += 64) {
      _mm_clflush(Base_ + Offset);
    }
    _mm_mfence();
  }

 private:
  // One arena for the whole program, its pages touched once.
  static uint8_t *Arena() {
    static uint8_t *Storage = [] {
      auto *Pages = static_cast<uint8_t *>(std::aligned_alloc(4096, kArenaBytes));
      std::memset(Pages, 0, kArenaBytes);
      return Pages;
    }();
    return Storage;
  }

  EFI_STATUS Allocate(UINTN Size, void **Buffer) {
    uint64_t Step = (kHeaderBytes + Size + 15) & ~uint64_t{15};
    if (Step > kArenaBytes - Used_) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = Base_ + Used_ + kHeaderBytes;
    Used_ += Step;
    return EFI_SUCCESS;
  }

  uint8_t *Base_;
  uint64_t Used_ = 0;
  substitute::ServiceHook Allocate_;
  substitute::ServiceHook Free_;
};

}  // namespace bench
