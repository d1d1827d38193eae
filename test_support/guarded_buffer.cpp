#include "test_support/guarded_buffer.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define GUARDS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GUARDS_UNDER_ASAN 1
#endif
#endif

#ifdef GUARDS_UNDER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace test_support {

GuardedBuffer::GuardedBuffer(uint64_t Size, uint64_t Misalignment, uint8_t Fill) { Lay(Size, Misalignment, Fill); }

GuardedBuffer::~GuardedBuffer() { PoisonGuards(false); }

void GuardedBuffer::Reshape(uint64_t Size, uint64_t Misalignment, uint8_t Fill) {
  PoisonGuards(false);
  Lay(Size, Misalignment, Fill);
}

void GuardedBuffer::Lay(uint64_t Size, uint64_t Misalignment, uint8_t Fill) {
  Size_ = Size;
  StorageSize_ = Size + 3 * kAlignment;
  if (StorageSize_ > Capacity_) {
    Storage_.reset(new uint8_t[StorageSize_]);
    Capacity_ = StorageSize_;
  }
  std::memset(Storage_.get(), kGuard, StorageSize_);
  uintptr_t Base = reinterpret_cast<uintptr_t>(Storage_.get()) + kAlignment;
  Base &= ~static_cast<uintptr_t>(kAlignment - 1);
  Data_ = reinterpret_cast<uint8_t *>(Base + Misalignment % kAlignment);
  std::memset(Data_, Fill, Size_);
  PoisonGuards(true);
}

namespace {

// Every byte of [From, To) is the guard byte: the first is, and each equals
// the next (one memcmp rather than a loop, which the fuzzers would trace byte by byte).
bool AllGuard(const uint8_t *From, const uint8_t *To) {
  if (From == To) {
    return true;
  }
  size_t Length = static_cast<size_t>(To - From);
  return *From == GuardedBuffer::kGuard && std::memcmp(From, From + 1, Length - 1) == 0;
}

}  // namespace

bool GuardedBuffer::GuardsIntact() {
  PoisonGuards(false);
  bool Intact = AllGuard(Storage_.get(), Data_) && AllGuard(Data_ + Size_, Storage_.get() + StorageSize_);
  PoisonGuards(true);
  return Intact;
}

void GuardedBuffer::PoisonGuards(bool Poisoned) {
#ifdef GUARDS_UNDER_ASAN
  uint8_t *Front = Storage_.get();
  uint8_t *Back = Data_ + Size_;
  // Past the guarded extent too: storage kept from a larger buffer is no
  // more the caller's than the guards are.
  uint64_t BackBytes = static_cast<uint64_t>(Storage_.get() + Capacity_ - Back);
  if (Poisoned) {
    ASAN_POISON_MEMORY_REGION(Front, Data_ - Front);
    ASAN_POISON_MEMORY_REGION(Back, BackBytes);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(Front, Data_ - Front);
    ASAN_UNPOISON_MEMORY_REGION(Back, BackBytes);
  }
#else
  (void)Poisoned;
#endif
}

}  // namespace test_support
