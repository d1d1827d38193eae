/*
 * Produces the bytes that the probe and the host must agree on. SplitMix64 advances its state by a
 * fixed step and mixes it, and FillFromSeed lays out each output low byte first.
 * DataDiskInitialByte derives each disk byte from its offset.
 */
#include "firmware_test/probe/pattern.h"

namespace {

// splitmix64's output function.
uint64_t Mix(uint64_t Value) {
  Value = (Value ^ (Value >> 30)) * 0xBF58476D1CE4E5B9ull;
  Value = (Value ^ (Value >> 27)) * 0x94D049BB133111EBull;
  return Value ^ (Value >> 31);
}

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
// Keeps the disk pattern apart from any write seed's stream.
constexpr uint64_t kDiskPatternSalt = 0x5EC7046A7E000000ull;

}  // namespace

uint64_t SplitMix64::Next() {
  State_ += kGoldenGamma;
  return Mix(State_);
}

void FillFromSeed(uint8_t *Buffer, uint64_t Length, uint64_t Seed) {
  SplitMix64 Generator(Seed);
  uint64_t Word = 0;
  for (uint64_t Index = 0; Index < Length; ++Index) {
    // A new output every 8 bytes, e.g. Index 9 takes byte 1 of the second output.
    if (Index % 8 == 0) {
      Word = Generator.Next();
    }
    Buffer[Index] = static_cast<uint8_t>(Word >> (8 * (Index % 8)));
  }
}

uint8_t DataDiskInitialByte(uint64_t Offset) {
  if (Offset < DATA_DISK_BLOCK_SIZE) {
    // The minus one leaves out the terminator, so the rest of block 0 is zero.
    return Offset < sizeof(DATA_DISK_SIGNATURE) - 1 ? static_cast<uint8_t>(DATA_DISK_SIGNATURE[Offset]) : 0;
  }
  // Mixes the 8-byte word index, so bytes 8-15 share one value.
  uint64_t Word = Mix(kDiskPatternSalt + Offset / 8);
  return static_cast<uint8_t>(Word >> (8 * (Offset % 8)));
}
