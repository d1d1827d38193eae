// A caller's buffer for ReadDisk and WriteDisk: Size bytes whose first byte
// lies Misalignment bytes past a multiple of 4096, with guard bytes on both
// sides. Under AddressSanitizer the guards are poisoned as well, so a stray
// access is reported where it happens, not only when GuardsIntact looks.
#pragma once

#include <cstdint>
#include <memory>

namespace test_support {

class GuardedBuffer {
 public:
  static constexpr uint64_t kAlignment = 4096;
  static constexpr uint8_t kGuard = 0xC3;

  // Misalignment < kAlignment. The bytes start out as Fill.
  GuardedBuffer(uint64_t Size, uint64_t Misalignment, uint8_t Fill = kGuard);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  // As if newly constructed with these arguments, in the same storage when it
  // is large enough: a fuzzer that makes a buffer for every request allocates
  // only when a request is larger than any before it.
  void Reshape(uint64_t Size, uint64_t Misalignment, uint8_t Fill = kGuard);

  uint8_t *Data() { return Data_; }
  uint64_t Size() const { return Size_; }
  // True when nothing outside [Data, Data + Size) was written.
  bool GuardsIntact();

 private:
  void Lay(uint64_t Size, uint64_t Misalignment, uint8_t Fill);
  void PoisonGuards(bool Poisoned);

  uint64_t Size_ = 0;
  // The guarded extent; Capacity_ is what was allocated, at least as much.
  uint64_t StorageSize_ = 0;
  uint64_t Capacity_ = 0;
  std::unique_ptr<uint8_t[]> Storage_;
  uint8_t *Data_ = nullptr;
};

}  // namespace test_support
