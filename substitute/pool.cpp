// Pool: tracked blocks with chosen placement, guard bytes and a fresh-block
// pattern; CopyMem and SetMem.
#include <cstdlib>
#include <cstring>

#include "substitute/firmware_internals.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_UNDER_ASAN 1
#endif
#endif

#ifdef POOL_UNDER_ASAN
#include <sanitizer/asan_interface.h>
#define POOL_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define POOL_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define POOL_POISON(Address, Size) ((void)(Address), (void)(Size))
#define POOL_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace substitute {
namespace {

// Fresh blocks hold this, so code that takes pool for zeroed memory is caught.
constexpr uint8_t kFreshByte = 0xA5;
// Bytes around each block; a change means someone wrote outside it.
constexpr uint8_t kGuardByte = 0x5A;
constexpr uint64_t kGuardBytes = 16;
// Freed blocks are overwritten with this before they go back to the host.
constexpr uint8_t kFreedByte = 0xDD;
// Larger requests fail as exhausted pool would.
constexpr uint64_t kLargestBlock = 1ull << 30;
// Freed host allocations that ReuseFreedMemory keeps at the most.
constexpr size_t kMostSpares = 4;

}  // namespace

// Requests over kLargestBlock return null, which AllocatePool turns into EFI_OUT_OF_RESOURCES. For
// example, with a 16-byte guard, alignment 64 and Size 100, the host allocation is 100 + 128 + 32
// = 260 bytes.
void *SubstituteFirmware::AllocateTracked(uint64_t Size) {
  if (Size > kLargestBlock) {
    return nullptr;
  }
  // Room for a guard in front, the alignment step, the offset and a guard behind.
  uint64_t RawSize = Size + 2 * PlacementAlignment_ + 2 * kGuardBytes;
  uint8_t *Raw = nullptr;
  // A spare is taken only when its host size matches exactly, so only blocks with the same Size
  // and placement reuse memory. Its ASan poisoning is lifted before the bytes are rewritten.
  for (auto Spare = SpareMemory_.begin(); Spare != SpareMemory_.end(); ++Spare) {
    if (Spare->Size == RawSize) {
      Raw = static_cast<uint8_t *>(Spare->Start);
      SpareMemory_.erase(Spare);
      POOL_UNPOISON(Raw, RawSize);
      break;
    }
  }
  if (Raw == nullptr) {
    Raw = static_cast<uint8_t *>(std::malloc(RawSize));
  }
  if (Raw == nullptr) {
    return nullptr;
  }
  // The block must start at least kGuardBytes past Raw. Example: Raw 0x1000, alignment 64, offset
  // 8 gives 0x1010, then 0x1040, then 0x1048, leaving 72 leading guard bytes.
  uintptr_t Start = reinterpret_cast<uintptr_t>(Raw) + kGuardBytes;
  Start = (Start + PlacementAlignment_ - 1) & ~static_cast<uintptr_t>(PlacementAlignment_ - 1);
  Start += PlacementOffset_;
  auto *Block = reinterpret_cast<uint8_t *>(Start);

  // Because the offset is below the alignment, both guards are at least kGuardBytes long. With 260
  // raw bytes and Size 100, the trailing guard in the example is 88 bytes.
  std::memset(Raw, kGuardByte, static_cast<size_t>(Block - Raw));
  std::memset(Block, kFreshByte, Size);
  std::memset(Block + Size, kGuardByte, static_cast<size_t>(Raw + RawSize - (Block + Size)));
  // The map is keyed by the address handed out, so FreePool, BlockSize and CheckGuards accept only
  // that exact pointer.
  LiveBlocks_[Block] = {{Raw, RawSize}, Size};
  return Block;
}

// An address that is not a live block is ignored without a report. Each damaged side is reported
// separately.
void SubstituteFirmware::CheckGuards(const void *Address) const {
  auto Found = LiveBlocks_.find(Address);
  if (Found == LiveBlocks_.end()) {
    return;
  }
  const PoolBlock &Live = Found->second;
  auto *Raw = static_cast<const uint8_t *>(Live.Host.Start);
  auto *Block = static_cast<const uint8_t *>(Address);
  const uint8_t *BlockEnd = Block + Live.Size;
  const uint8_t *RawEnd = Raw + Live.Host.Size;
  auto Intact = [](const uint8_t *From, const uint8_t *To) {
    for (; From < To; ++From) {
      if (*From != kGuardByte) {
        return false;
      }
    }
    return true;
  };
  if (!Intact(Raw, Block)) {
    Violation() << "substitute firmware: pool block " << Address << " was written before its start";
  }
  if (!Intact(BlockEnd, RawEnd)) {
    Violation() << "substitute firmware: pool block " << Address << " (" << Live.Size
                  << " bytes) was written past its end";
  }
}

// The guards are checked before the freed pattern is written, so damage is reported before the
// bytes are overwritten.
EFI_STATUS SubstituteFirmware::ReleaseTracked(void *Buffer) {
  auto Found = LiveBlocks_.find(Buffer);
  if (Found == LiveBlocks_.end()) {
    Violation() << "substitute firmware: FreePool(" << Buffer << ") is not a live pool block";
    return EFI_INVALID_PARAMETER;
  }
  CheckGuards(Buffer);
  // The freed pattern means a stale pointer reads 0xDD bytes rather than the old contents.
  std::memset(Buffer, kFreedByte, Found->second.Size);
  HostMemory Host = Found->second.Host;
  if (ReuseFreed_) {
    // The newest are kept: the oldest spare goes back to the host first.
    if (SpareMemory_.size() == kMostSpares) {
      POOL_UNPOISON(SpareMemory_.front().Start, SpareMemory_.front().Size);
      std::free(SpareMemory_.front().Start);
      SpareMemory_.erase(SpareMemory_.begin());
    }
    // A spare stays poisoned while it is held, so under ASan any access through a stale pointer is
    // reported.
    POOL_POISON(Host.Start, Host.Size);
    SpareMemory_.push_back(Host);
  } else {
    std::free(Host.Start);
  }
  LiveBlocks_.erase(Found);
  return EFI_SUCCESS;
}

// Turning reuse off returns every held spare to the host at once. Turning it on only lets later
// frees keep spares.
void SubstituteFirmware::ReuseFreedMemory(bool On) {
  ReuseFreed_ = On;
  if (On) {
    return;
  }
  for (const HostMemory &Spare : SpareMemory_) {
    POOL_UNPOISON(Spare.Start, Spare.Size);
    std::free(Spare.Start);
  }
  SpareMemory_.clear();
}

EFI_STATUS SubstituteFirmware::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer) {
  return Serve(call::AllocatePool{PoolType, Size, Buffer}, [&]() -> EFI_STATUS {
    // Only memory types from EfiLoaderCode through EfiRuntimeServicesData are accepted. A Size of
    // zero still gets its own tracked block.
    if (Buffer == nullptr || PoolType < EfiLoaderCode || PoolType > EfiRuntimeServicesData) {
      return EFI_INVALID_PARAMETER;
    }
    void *Block = AllocateTracked(Size);
    if (Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = Block;
    return EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::FreePool(void *Buffer) {
  return Serve(call::FreePool{Buffer}, [&] { return ReleaseTracked(Buffer); });
}

// A result of 0 is given both for unknown addresses and for live zero-size blocks.
uint64_t SubstituteFirmware::BlockSize(const void *Address) const {
  auto Found = LiveBlocks_.find(Address);
  return Found == LiveBlocks_.end() ? 0 : Found->second.Size;
}

void SubstituteFirmware::SetAllocationPlacement(uint64_t Alignment, uint64_t Offset) {
  // A rejected setting keeps the previous placement. For example, Alignment 4096 with Offset 1
  // puts every later block one byte past a 4096-byte boundary.
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Offset >= Alignment || Alignment > (1u << 20)) {
    Violation() << "substitute firmware: placement needs a power-of-two alignment up to 1 MiB and a smaller offset";
    return;
  }
  PlacementAlignment_ = Alignment;
  PlacementOffset_ = Offset;
}

// memmove makes overlapping ranges copy correctly. A zero Length never reaches the C library, so
// null pointers are accepted then.
void SubstituteFirmware::CopyMem(void *Destination, const void *Source, UINTN Length) {
  Serve(call::CopyMem{Destination, Source, Length}, [&] {
    if (Length != 0) {
      std::memmove(Destination, Source, Length);
    }
    return EFI_SUCCESS;
  });
}

// As in CopyMem, a zero Size skips the library call, so Buffer may be null in that case.
void SubstituteFirmware::SetMem(void *Buffer, UINTN Size, uint8_t Value) {
  Serve(call::SetMem{Buffer, Size, Value}, [&] {
    if (Size != 0) {
      std::memset(Buffer, Value, Size);
    }
    return EFI_SUCCESS;
  });
}

}  // namespace substitute
