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

GuardedBuffer::GuardedBuffer(uint64_t Size, uint64_t Misalignment, uint8_t Fill)
    : Size_(Size), StorageSize_(Size + 3 * kAlignment), Storage_(new uint8_t[StorageSize_]) {
  std::memset(Storage_.get(), kGuard, StorageSize_);
  uintptr_t Base = reinterpret_cast<uintptr_t>(Storage_.get()) + kAlignment;
  Base &= ~static_cast<uintptr_t>(kAlignment - 1);
  Data_ = reinterpret_cast<uint8_t *>(Base + Misalignment % kAlignment);
  std::memset(Data_, Fill, Size_);
  PoisonGuards(true);
}

GuardedBuffer::~GuardedBuffer() { PoisonGuards(false); }

bool GuardedBuffer::GuardsIntact() {
  PoisonGuards(false);
  bool Intact = true;
  for (const uint8_t *Byte = Storage_.get(); Byte < Data_; ++Byte) {
    Intact = Intact && *Byte == kGuard;
  }
  for (const uint8_t *Byte = Data_ + Size_; Byte < Storage_.get() + StorageSize_; ++Byte) {
    Intact = Intact && *Byte == kGuard;
  }
  PoisonGuards(true);
  return Intact;
}

void GuardedBuffer::PoisonGuards(bool Poisoned) {
#ifdef GUARDS_UNDER_ASAN
  uint8_t *Front = Storage_.get();
  uint8_t *Back = Data_ + Size_;
  uint64_t BackBytes = static_cast<uint64_t>(Storage_.get() + StorageSize_ - Back);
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
