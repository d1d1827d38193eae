// Deterministic bytes shared with the host side of the firmware test: the
// data disk's initial content and the content of each write come from the
// same generator there (run_firmware_test.py), so the host can rebuild the
// disk the probe should have left behind.
#pragma once

#include <stdint.h>

// splitmix64: small, fast and good enough to make every write distinct.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t Seed) : State_(Seed) {}
  uint64_t Next();

 private:
  uint64_t State_;
};

// Fills Length bytes with the generator's stream from Seed, each 64-bit
// output little-endian.
void FillFromSeed(uint8_t *Buffer, uint64_t Length, uint64_t Seed);

constexpr uint32_t DATA_DISK_BLOCK_SIZE = 512;
constexpr uint64_t DATA_DISK_BLOCKS = 4096;
constexpr uint64_t DATA_DISK_BYTES = DATA_DISK_BLOCK_SIZE * DATA_DISK_BLOCKS;
// Block 0 starts with this text; the rest of block 0 is zero, so no
// partition table is seen on the disk. Random writes start past it.
constexpr char DATA_DISK_SIGNATURE[] = "sectorgate firmware test data disk";
constexpr uint64_t DATA_DISK_RESERVED_BYTES = 64;

// The byte that the host wrote at Offset of the data disk.
uint8_t DataDiskInitialByte(uint64_t Offset);
