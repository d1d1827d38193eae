// Thousands of random ReadDisk and WriteDisk calls compared with a plain
// byte array: after every write the device equals the array, every read
// returns the array's bytes, and every block transfer is whole blocks into a
// buffer that meets IoAlign.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sectorgate_fixture.h"

namespace sectorgate_test {
namespace {

constexpr uint32_t kBlockSizes[] = {512, 2048, 4096, 777};
constexpr uint32_t kIoAligns[] = {0, 1, 2, 8, 4096};
// Enough blocks for a middle of more than two chunks.
constexpr uint64_t kBlockCount = 160;
constexpr int kOperationsPerDevice = 150;

// Offset and length of one request: mostly near block boundaries, where
// head, middle and tail meet, sometimes anywhere, sometimes huge.
struct Span {
  uint64_t Offset;
  uint64_t Length;
};

Span RandomSpan(std::mt19937_64 &Random, uint32_t BlockSize, uint64_t DiskBytes) {
  auto Pick = [&](uint64_t Bound) { return std::uniform_int_distribution<uint64_t>(0, Bound)(Random); };
  auto NearBoundary = [&](uint64_t Value) {
    uint64_t Block = Value / BlockSize * BlockSize;
    int64_t Nudge = static_cast<int64_t>(Pick(6)) - 3;
    return static_cast<uint64_t>(std::clamp<int64_t>(static_cast<int64_t>(Block) + Nudge, 0, DiskBytes));
  };
  uint64_t Offset = Pick(DiskBytes);
  if (Pick(1) == 0) Offset = NearBoundary(Offset);
  uint64_t Room = DiskBytes - Offset;
  uint64_t Length;
  switch (Pick(3)) {
    case 0:  // inside a block or two
      Length = Pick(std::min<uint64_t>(Room, 2 * BlockSize));
      break;
    case 1:  // ending near a block boundary
      Length = NearBoundary(Offset + Pick(Room)) - Offset;
      Length = std::min(Length, Room);
      break;
    case 2:  // up to a few chunks
      Length = Pick(std::min<uint64_t>(Room, 140ull * BlockSize));
      break;
    default:  // to the very end of the medium
      Length = Room;
      break;
  }
  return {Offset, Length};
}

// Runs one device configuration through a random sequence of requests.
void RunAgainstModel(uint64_t Seed, uint32_t BlockSize, uint32_t IoAlign) {
  std::mt19937_64 Random(Seed);
  DiskIoRig Rig(BlockSize, kBlockCount, IoAlign);
  std::vector<uint8_t> &Disk = Rig.Device.Bytes();
  FillPattern(Disk.data(), Disk.size(), static_cast<uint32_t>(Seed));
  std::vector<uint8_t> Model = Disk;
  const uint64_t DiskBytes = Disk.size();

  for (int Step = 0; Step < kOperationsPerDevice; ++Step) {
    Span Request = RandomSpan(Random, BlockSize, DiskBytes);
    bool Write = (Random() & 1) != 0;
    uint64_t Misalignment = std::uniform_int_distribution<uint64_t>(0, 9)(Random);
    if (Misalignment > 5) Misalignment = 0;  // aligned buffers often enough
    SCOPED_TRACE("step " + std::to_string(Step) + (Write ? ": write " : ": read ") + std::to_string(Request.Length) +
                 " bytes at " + std::to_string(Request.Offset) + ", buffer +" + std::to_string(Misalignment));

    GuardedBuffer Buffer(Request.Length, Misalignment);
    FillPattern(Buffer.Data(), Request.Length, static_cast<uint32_t>(Random()));
    Rig.ClearLogs();

    EFI_STATUS Status = Write ? Rig.Write(Request.Offset, Request.Length, Buffer.Data())
                              : Rig.Read(Request.Offset, Request.Length, Buffer.Data());
    ASSERT_EQ(Status, EFI_SUCCESS);

    if (Write) {
      std::memcpy(Model.data() + Request.Offset, Buffer.Data(), Request.Length);
    } else {
      ASSERT_EQ(0, std::memcmp(Buffer.Data(), Model.data() + Request.Offset, Request.Length))
          << "read returned other bytes than the model holds";
    }
    if (Write) {
      ASSERT_TRUE(Disk == Model) << "the device differs from the model";
    }
    ASSERT_TRUE(Buffer.GuardsIntact()) << "bytes outside the caller's buffer changed";
    ASSERT_EQ(Rig.Device.RuleViolations(), 0u);
    for (const auto &Transfer : Rig.Device.Transfers()) {
      ASSERT_NE(Transfer.Bytes, 0u);
      ASSERT_EQ(Transfer.Bytes % BlockSize, 0u);
      if (IoAlign > 1) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(Transfer.Buffer) % IoAlign, 0u);
      }
    }
    ASSERT_EQ(Rig.AllocationCount(), 1u);
    ASSERT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
  }
}

TEST(TransferDifferentialTest, MatchesAPlainByteArray) {
  for (uint64_t Seed : {1u, 2u, 3u, 20261213u}) {
    for (uint32_t BlockSize : kBlockSizes) {
      for (uint32_t IoAlign : kIoAligns) {
        uint64_t DeviceSeed = Seed * 1000003 + BlockSize * 31 + IoAlign;
        SCOPED_TRACE("seed " + std::to_string(Seed) + " (device seed " + std::to_string(DeviceSeed) +
                     "), BlockSize " + std::to_string(BlockSize) + ", IoAlign " + std::to_string(IoAlign));
        RunAgainstModel(DeviceSeed, BlockSize, IoAlign);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace sectorgate_test
