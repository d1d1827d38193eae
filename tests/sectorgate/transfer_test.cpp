// ReadDisk and WriteDisk against a RAM block device: the exact block
// transfers each request makes, the media tests and statuses, and the one
// bounce allocation of each request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "sectorgate_fixture.h"

namespace sectorgate_test {
namespace {

using substitute::Service;

enum class Op { Read, Write };

// Where a transfer's buffer must lie: the bounce buffer, or the caller's
// buffer this many bytes in.
constexpr int64_t kBounce = -1;

struct ExpectedTransfer {
  bool Write;
  EFI_LBA Lba;
  uint64_t Blocks;
  int64_t CallerOffset;
};

struct SequenceCase {
  std::string Name;
  Op Operation;
  uint32_t BlockSize;
  uint32_t IoAlign;
  uint64_t BufferMisalignment;
  uint64_t Offset;
  uint64_t Size;
  std::vector<ExpectedTransfer> Transfers;
};

constexpr bool R = false;
constexpr bool W = true;

// The bounce buffer of the one request since the logs were cleared: the
// first multiple of IoAlign strictly above the freed allocation.
uint8_t *BounceOf(DiskIoBench &Bench, uint32_t IoAlign) {
  auto Frees = Bench.Firmware.CallsOf(Service::FreePool);
  if (Frees.size() != 1) return nullptr;
  uintptr_t Allocation = Frees[0].Args[0];
  if (IoAlign > 1) Allocation += IoAlign - (Allocation & (IoAlign - 1));
  return reinterpret_cast<uint8_t *>(Allocation);
}

// One allocation of ChunkBytes (+ IoAlign when that exceeds 1), taken before
// the first transfer and freed after the last one.
void ExpectOneBounceAllocation(DiskIoBench &Bench, uint32_t BlockSize, uint32_t IoAlign) {
  auto Allocations = Bench.Firmware.CallsOf(Service::AllocatePool);
  ASSERT_EQ(Allocations.size(), 1u);
  EXPECT_EQ(Allocations[0].Args[0], uint64_t{EfiBootServicesData});
  EXPECT_EQ(Allocations[0].Args[1], uint64_t{BlockSize} * 64 + (IoAlign > 1 ? IoAlign : 0));
  EXPECT_EQ(Bench.Firmware.CallCount(Service::FreePool), 1u);
  EXPECT_EQ(Bench.Firmware.LiveBlockCount(), 0u);
  const auto &Log = Bench.Firmware.CallLog();
  EXPECT_EQ(Log.front().Which, Service::AllocatePool);
  EXPECT_EQ(Log.back().Which, Service::FreePool);
}

std::vector<SequenceCase> SequenceCases() {
  constexpr uint32_t B = 512;
  return {
      {"ten bytes inside a block, read", Op::Read, B, 0, 0, 1000, 10, {{R, 1, 1, kBounce}}},
      {"ten bytes inside a block, write", Op::Write, B, 0, 0, 1000, 10, {{R, 1, 1, kBounce}, {W, 1, 1, kBounce}}},
      {"nothing at a block boundary, read", Op::Read, B, 0, 0, 1024, 0, {}},
      {"nothing at a block boundary, write", Op::Write, B, 0, 0, 1024, 0, {}},
      {"nothing inside a block, read", Op::Read, B, 0, 0, 1000, 0, {{R, 1, 1, kBounce}}},
      {"nothing inside a block, write", Op::Write, B, 0, 0, 1000, 0, {{R, 1, 1, kBounce}, {W, 1, 1, kBounce}}},
      {"head ending on a boundary, read", Op::Read, B, 0, 0, 1000, 24, {{R, 1, 1, kBounce}}},
      {"head ending on a boundary, write", Op::Write, B, 0, 0, 1000, 24, {{R, 1, 1, kBounce}, {W, 1, 1, kBounce}}},
      {"tail only, read", Op::Read, B, 0, 0, 1024, 100, {{R, 2, 1, kBounce}}},
      {"tail only, write", Op::Write, B, 0, 0, 1024, 100, {{R, 2, 1, kBounce}, {W, 2, 1, kBounce}}},
      {"whole blocks only, read", Op::Read, B, 0, 0, 1024, 1024, {{R, 2, 2, 0}}},
      {"head, direct middle and tail, read", Op::Read, B, 0, 3, 1000, 24 + 3 * B + 7,
       {{R, 1, 1, kBounce}, {R, 2, 3, 24}, {R, 5, 1, kBounce}}},
      {"head, direct middle and tail, write", Op::Write, B, 0, 3, 1000, 24 + 3 * B + 7,
       {{R, 1, 1, kBounce}, {W, 1, 1, kBounce}, {W, 2, 3, 24}, {R, 5, 1, kBounce}, {W, 5, 1, kBounce}}},
      {"1000-block aligned middle, read", Op::Read, B, 8, 0, 0, 1000 * B, {{R, 0, 1000, 0}}},
      {"1000-block aligned middle, write", Op::Write, B, 8, 0, 0, 1000 * B, {{W, 0, 1000, 0}}},
      {"130-block misaligned middle, read", Op::Read, B, 4, 1, 10 * B, 130 * B,
       {{R, 10, 64, kBounce}, {R, 74, 64, kBounce}, {R, 138, 2, kBounce}}},
      {"130-block misaligned middle, write", Op::Write, B, 4, 1, 10 * B, 130 * B,
       {{W, 10, 64, kBounce}, {W, 74, 64, kBounce}, {W, 138, 2, kBounce}}},
      {"head ending 3 bytes into an aligned buffer, read", Op::Read, B, 4, 0, 5 * B - 3, 3 + 2 * B,
       {{R, 4, 1, kBounce}, {R, 5, 2, kBounce}}},
      {"head ending 3 bytes into an aligned buffer, write", Op::Write, B, 4, 0, 5 * B - 3, 3 + 2 * B,
       {{R, 4, 1, kBounce}, {W, 4, 1, kBounce}, {W, 5, 2, kBounce}}},
      {"head realigning a misaligned buffer goes direct", Op::Read, B, 4, 1, 5 * B - 3, 3 + 2 * B,
       {{R, 4, 1, kBounce}, {R, 5, 2, 3}}},
      {"IoAlign 1 sends a misaligned middle direct", Op::Read, B, 1, 1, 0, 130 * B, {{R, 0, 130, 0}}},
      {"misaligned middle of exactly one chunk", Op::Read, 2048, 8, 2, 3 * 2048, 64 * 2048, {{R, 3, 64, kBounce}}},
      {"misaligned middle one block over a chunk", Op::Write, 2048, 8, 2, 3 * 2048, 65 * 2048,
       {{W, 3, 64, kBounce}, {W, 67, 1, kBounce}}},
      {"odd block size, head, chunked middle and tail", Op::Write, 777, 2, 1, 777 * 3 + 5, 772 + 66 * 777 + 9,
       {{R, 3, 1, kBounce},
        {W, 3, 1, kBounce},
        {W, 4, 64, kBounce},
        {W, 68, 2, kBounce},
        {R, 70, 1, kBounce},
        {W, 70, 1, kBounce}}},
  };
}

class TransferSequenceTest : public testing::TestWithParam<SequenceCase> {};

// Every transfer of the request, in order, with its block, length and
// buffer; afterwards the caller's buffer and the device hold exactly what a
// plain byte array would, and the bounce allocation is gone.
TEST_P(TransferSequenceTest, MakesExactlyTheseTransfers) {
  const SequenceCase &Case = GetParam();
  DiskIoBench Bench(Case.BlockSize, 1100, Case.IoAlign);
  std::vector<uint8_t> &Disk = Bench.Device.Bytes();
  FillPattern(Disk.data(), Disk.size(), 1);
  std::vector<uint8_t> Model = Disk;
  CallerBuffer Buffer(Case.Size, Case.BufferMisalignment);
  FillPattern(Buffer.Data(), Case.Size, 2);
  std::vector<uint8_t> Written(Buffer.Data(), Buffer.Data() + Case.Size);
  Bench.ClearLogs();

  EFI_STATUS Status = Case.Operation == Op::Read ? Bench.Read(Case.Offset, Case.Size, Buffer.Data())
                                                 : Bench.Write(Case.Offset, Case.Size, Buffer.Data());

  EXPECT_EQ(Status, EFI_SUCCESS);
  ExpectOneBounceAllocation(Bench, Case.BlockSize, Case.IoAlign);
  uint8_t *Bounce = BounceOf(Bench, Case.IoAlign);
  const auto &Transfers = Bench.Device.Transfers();
  ASSERT_EQ(Transfers.size(), Case.Transfers.size());
  for (size_t Index = 0; Index < Transfers.size(); ++Index) {
    SCOPED_TRACE("transfer " + std::to_string(Index + 1));
    const ExpectedTransfer &Expected = Case.Transfers[Index];
    EXPECT_EQ(Transfers[Index].Write, Expected.Write);
    EXPECT_EQ(Transfers[Index].MediaId, Bench.MediaId());
    EXPECT_EQ(Transfers[Index].Lba, Expected.Lba);
    EXPECT_EQ(Transfers[Index].Bytes, Expected.Blocks * Case.BlockSize);
    const uint8_t *Where = Expected.CallerOffset == kBounce ? Bounce : Buffer.Data() + Expected.CallerOffset;
    EXPECT_EQ(Transfers[Index].Buffer, Where);
  }
  EXPECT_EQ(Bench.Device.RuleViolations(), 0u);

  if (Case.Operation == Op::Write) {
    std::copy(Written.begin(), Written.end(), Model.begin() + Case.Offset);
  }
  EXPECT_TRUE(Disk == Model) << "the device differs from the model";
  EXPECT_TRUE(std::equal(Model.begin() + Case.Offset, Model.begin() + Case.Offset + Case.Size, Buffer.Data()));
  EXPECT_TRUE(Buffer.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Requests, TransferSequenceTest, testing::ValuesIn(SequenceCases()),
                         [](const testing::TestParamInfo<SequenceCase> &Info) {
                           std::string Name;
                           for (char C : Info.param.Name) Name += std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
                           return Name;
                         });

// A partial-block write changes the covered bytes and nothing else, in its
// own block or in the blocks around it.
TEST(TransferTest, PartialBlockWritesKeepTheBytesAround) {
  DiskIoBench Bench(512, 8, 0);
  std::vector<uint8_t> &Disk = Bench.Device.Bytes();
  FillPattern(Disk.data(), Disk.size(), 3);
  std::vector<uint8_t> Before = Disk;
  uint8_t Data[700];
  std::memset(Data, 0xEE, sizeof Data);

  ASSERT_EQ(Bench.Write(1000, sizeof Data, Data), EFI_SUCCESS);

  for (size_t Index = 0; Index < Disk.size(); ++Index) {
    bool Covered = Index >= 1000 && Index < 1000 + sizeof Data;
    ASSERT_EQ(Disk[Index], Covered ? 0xEE : Before[Index]) << "byte " << Index;
  }
}

// What the firmware and the device saw of a refused request: nothing.
void ExpectUntouched(DiskIoBench &Bench) {
  EXPECT_EQ(Bench.AllocationCount(), 0u);
  EXPECT_TRUE(Bench.Device.Transfers().empty());
  EXPECT_EQ(Bench.Firmware.LiveBlockCount(), 0u);
}

struct RefusalCase {
  std::string Name;
  Op Operation;
  uint8_t MediaPresent;
  uint8_t ReadOnly;
  uint32_t BlockSize;
  bool WrongMediaId;
  uint64_t Offset;
  uint64_t Size;
  bool NullBuffer;
  EFI_STATUS Expected;
};

// Requests refused before any allocation or device access, in the order
// the tests are made: read-only, MediaId, range, block size, null buffer.
TEST(TransferTest, RefusesBeforeTouchingAnything) {
  constexpr uint64_t kDiskBytes = 16 * 512;
  const RefusalCase Cases[] = {
      {"read with another MediaId", Op::Read, 1, 0, 512, true, 0, 16, false, EFI_MEDIA_CHANGED},
      {"read one byte past the end", Op::Read, 1, 0, 512, false, kDiskBytes - 15, 16, false, EFI_INVALID_PARAMETER},
      {"read starting past the end", Op::Read, 1, 0, 512, false, kDiskBytes + 1, 0, false, EFI_INVALID_PARAMETER},
      {"read whose end passes 2^64", Op::Read, 1, 0, 512, false, UINT64_MAX - 7, 16, false, EFI_INVALID_PARAMETER},
      {"read MediaId tested before the range", Op::Read, 1, 0, 512, true, kDiskBytes, 16, false, EFI_MEDIA_CHANGED},
      {"write to read-only with another MediaId", Op::Write, 1, 1, 512, true, 0, 16, false, EFI_WRITE_PROTECTED},
      {"write with another MediaId and no medium", Op::Write, 0, 0, 512, true, 0, 16, false, EFI_MEDIA_CHANGED},
      {"read, block size 0", Op::Read, 1, 0, 0, false, 0, 0, false, EFI_INVALID_PARAMETER},
      {"read, block size 0, no medium", Op::Read, 0, 0, 0, false, 0, 16, false, EFI_NO_MEDIA},
      {"write, block size 0", Op::Write, 1, 0, 0, false, 0, 16, false, EFI_INVALID_PARAMETER},
      {"write, block size 0, no medium", Op::Write, 0, 0, 0, false, 0, 16, false, EFI_NO_MEDIA},
      {"read, 64 blocks overflow 32 bits", Op::Read, 1, 0, 0x4000000, false, 0, 16, false, EFI_INVALID_PARAMETER},
      {"read, 64 blocks overflow 32 bits, no medium", Op::Read, 0, 0, 0x4000000, false, 0, 16, false, EFI_NO_MEDIA},
      {"write, 64 blocks overflow 32 bits", Op::Write, 1, 0, 0x4000000, false, 0, 16, false, EFI_INVALID_PARAMETER},
      {"write, 64 blocks overflow 32 bits, no medium", Op::Write, 0, 0, 0xFFFFFFFF, false, 0, 16, false,
       EFI_NO_MEDIA},
      {"read-only tested before the block size", Op::Write, 1, 1, 0, false, 0, 16, false, EFI_WRITE_PROTECTED},
      {"read into a null buffer", Op::Read, 1, 0, 512, false, 0, 16, true, EFI_INVALID_PARAMETER},
      {"read into a null buffer, no medium", Op::Read, 0, 0, 512, false, 0, 16, true, EFI_INVALID_PARAMETER},
      {"write from a null buffer", Op::Write, 1, 0, 512, false, 0, 16, true, EFI_INVALID_PARAMETER},
      {"null buffer after the MediaId test", Op::Read, 1, 0, 512, true, 0, 16, true, EFI_MEDIA_CHANGED},
      {"null buffer after the block size test", Op::Write, 0, 0, 0, false, 0, 16, true, EFI_NO_MEDIA},
  };
  for (const RefusalCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    DiskIoBench Bench(512, 16, 0);
    EFI_BLOCK_IO_MEDIA &Media = Bench.Device.Media();
    Media.MediaPresent = Case.MediaPresent;
    Media.ReadOnly = Case.ReadOnly;
    Media.BlockSize = Case.BlockSize;
    uint32_t Id = Bench.MediaId() + (Case.WrongMediaId ? 1 : 0);
    uint8_t Data[16] = {};
    void *Buffer = Case.NullBuffer ? nullptr : Data;
    Bench.ClearLogs();

    EFI_STATUS Status = Case.Operation == Op::Read ? Bench.Read(Id, Case.Offset, Case.Size, Buffer)
                                                   : Bench.Write(Id, Case.Offset, Case.Size, Buffer);

    EXPECT_EQ(Status, Case.Expected);
    ExpectUntouched(Bench);
  }
}

// A read that ends exactly at the end of the medium passes the range test.
TEST(TransferTest, ReadEndingAtTheEndOfTheMediumPasses) {
  DiskIoBench Bench(512, 16, 0);
  FillPattern(Bench.Device.Bytes().data(), 16 * 512, 4);
  uint8_t Data[600];

  ASSERT_EQ(Bench.Read(16 * 512 - sizeof Data, sizeof Data, Data), EFI_SUCCESS);

  EXPECT_EQ(0, std::memcmp(Data, Bench.Device.Bytes().data() + 16 * 512 - sizeof Data, sizeof Data));
}

// Without a medium ReadDisk tests neither MediaId nor range: the request is
// allocated for and reaches the device, whose answer is the result.
TEST(TransferTest, ReadWithoutMediumLeavesTheVerdictToTheDevice) {
  DiskIoBench Bench(512, 16, 0);
  Bench.Device.Media().MediaPresent = 0;
  uint8_t Data[16];
  Bench.ClearLogs();

  EFI_STATUS Status = Bench.Read(Bench.MediaId() + 1, 100 * 512 + 3, sizeof Data, Data);

  EXPECT_EQ(Bench.AllocationCount(), 1u);
  ASSERT_EQ(Bench.Device.Transfers().size(), 1u);
  const auto &Transfer = Bench.Device.Transfers()[0];
  EXPECT_EQ(Transfer.MediaId, Bench.MediaId() + 1);
  EXPECT_EQ(Transfer.Lba, 100u);
  EXPECT_TRUE(EFI_ERROR(Transfer.Result));
  EXPECT_EQ(Status, Transfer.Result);
  EXPECT_EQ(Bench.Firmware.LiveBlockCount(), 0u);
}

// WriteDisk has no range test: a write running off the end writes what lies
// inside, and the first transfer past the end answers for the request.
TEST(TransferTest, WritePastTheEndStopsAtTheDevicesRefusal) {
  DiskIoBench Bench(512, 16, 0);
  std::vector<uint8_t> &Disk = Bench.Device.Bytes();
  uint8_t Data[512];
  std::memset(Data, 0x77, sizeof Data);
  Bench.ClearLogs();

  EFI_STATUS Status = Bench.Write(15 * 512 + 100, sizeof Data, Data);

  const auto &Transfers = Bench.Device.Transfers();
  ASSERT_EQ(Transfers.size(), 3u);
  EXPECT_FALSE(Transfers[2].Write);
  EXPECT_EQ(Transfers[2].Lba, 16u);
  EXPECT_TRUE(EFI_ERROR(Transfers[2].Result));
  EXPECT_EQ(Status, Transfers[2].Result);
  EXPECT_TRUE(std::all_of(Disk.begin() + 15 * 512 + 100, Disk.end(), [](uint8_t B) { return B == 0x77; }));
  EXPECT_EQ(Bench.Firmware.LiveBlockCount(), 0u);
}

// An exhausted pool refuses the request before the device is touched.
TEST(TransferTest, NoPoolForTheBounceBuffer) {
  for (Op Operation : {Op::Read, Op::Write}) {
    DiskIoBench Bench(512, 16, 0);
    uint8_t Data[16] = {};
    Bench.ClearLogs();
    Bench.Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

    EFI_STATUS Status = Operation == Op::Read ? Bench.Read(1000, 16, Data) : Bench.Write(1000, 16, Data);

    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Bench.Device.Transfers().empty());
    EXPECT_EQ(Bench.Firmware.CallCount(Service::FreePool), 0u);
  }
}

// A null buffer is fine when nothing is to be moved.
TEST(TransferTest, EmptyRequestWithNullBufferSucceeds) {
  DiskIoBench Bench(512, 16, 0);
  Bench.ClearLogs();
  EXPECT_EQ(Bench.Read(1024, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bench.Write(1024, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bench.AllocationCount(), 2u);
  EXPECT_TRUE(Bench.Device.Transfers().empty());
}

// A head, a direct middle and a tail written: five transfers. An error in
// any of them ends the request there with that error; what went before stays.
TEST(TransferTest, ErrorEndsTheRequestAtOnce) {
  for (uint64_t Failing = 1; Failing <= 5; ++Failing) {
    SCOPED_TRACE("failing transfer " + std::to_string(Failing));
    DiskIoBench Bench(512, 16, 0);
    std::vector<uint8_t> &Disk = Bench.Device.Bytes();
    std::vector<uint8_t> Before = Disk;
    uint8_t Data[12 + 2 * 512 + 20];
    std::memset(Data, 0x3C, sizeof Data);
    Bench.ClearLogs();
    Bench.Device.FailTransfer(Failing, EFI_DEVICE_ERROR);

    EXPECT_EQ(Bench.Write(500, sizeof Data, Data), EFI_DEVICE_ERROR);

    EXPECT_EQ(Bench.Device.Transfers().size(), Failing);
    EXPECT_EQ(Bench.Firmware.LiveBlockCount(), 0u);
    // The head block is rewritten by transfer 2 and the middle by transfer 3.
    bool HeadDone = Failing > 2;
    bool MiddleDone = Failing > 3;
    EXPECT_EQ(Disk[500] == 0x3C, HeadDone);
    EXPECT_EQ(Disk[512] == 0x3C, MiddleDone);
    EXPECT_EQ(Disk[3 * 512], Before[3 * 512]);
  }
}

// A chunked middle stops at its first failing chunk.
TEST(TransferTest, ErrorInAChunkEndsTheRequest) {
  DiskIoBench Bench(512, 200, 4);
  CallerBuffer Buffer(130 * 512, 1);
  Bench.ClearLogs();
  Bench.Device.FailTransfer(2, EFI_NO_MEDIA);

  EXPECT_EQ(Bench.Read(0, Buffer.Size(), Buffer.Data()), EFI_NO_MEDIA);

  EXPECT_EQ(Bench.Device.Transfers().size(), 2u);
  EXPECT_EQ(Bench.Firmware.LiveBlockCount(), 0u);
}

// A warning does not stop a request; the request returns the status of its
// last transfer, so an earlier warning is replaced by a later success.
TEST(TransferTest, WarningSurvivesOnlyFromTheLastTransfer) {
  struct WarningCase {
    const char *Name;
    Op Operation;
    uint64_t Offset;
    uint64_t Size;
    uint32_t IoAlign;
    uint64_t Misalignment;
    uint64_t Warning;
    EFI_STATUS Expected;
  };
  const WarningCase Cases[] = {
      {"head then tail, head warns", Op::Read, 1000, 100, 0, 0, 1, EFI_SUCCESS},
      {"head then tail, tail warns", Op::Read, 1000, 100, 0, 0, 2, EFI_WARN_WRITE_FAILURE},
      {"head alone warns", Op::Read, 1000, 24, 0, 0, 1, EFI_WARN_WRITE_FAILURE},
      {"read-modify-write, read warns", Op::Write, 1000, 10, 0, 0, 1, EFI_SUCCESS},
      {"read-modify-write, write warns", Op::Write, 1000, 10, 0, 0, 2, EFI_WARN_WRITE_FAILURE},
      {"first of three chunks warns", Op::Read, 0, 130 * 512, 4, 1, 1, EFI_SUCCESS},
      {"last of three chunks warns", Op::Read, 0, 130 * 512, 4, 1, 3, EFI_WARN_WRITE_FAILURE},
  };
  for (const WarningCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    DiskIoBench Bench(512, 200, Case.IoAlign);
    std::vector<uint8_t> Model = Bench.Device.Bytes();
    CallerBuffer Buffer(Case.Size, Case.Misalignment);
    Bench.Device.FailTransfer(Case.Warning, EFI_WARN_WRITE_FAILURE);

    EFI_STATUS Status = Case.Operation == Op::Read ? Bench.Read(Case.Offset, Case.Size, Buffer.Data())
                                                   : Bench.Write(Case.Offset, Case.Size, Buffer.Data());

    EXPECT_EQ(Status, Case.Expected);
    // The warned transfer still moved its data, so the request completed.
    if (Case.Operation == Op::Write) {
      std::memcpy(Model.data() + Case.Offset, Buffer.Data(), Case.Size);
      EXPECT_TRUE(Bench.Device.Bytes() == Model);
    } else {
      EXPECT_EQ(0, std::memcmp(Buffer.Data(), Model.data() + Case.Offset, Case.Size));
    }
  }
}

// Where the bounce buffer lies in its allocation: a whole IoAlign past an
// allocation that is already aligned, at the next multiple otherwise, and at
// the allocation itself without an alignment demand.
TEST(TransferTest, BounceBufferPlacement) {
  struct PlacementCase {
    uint32_t IoAlign;
    uint64_t PlacementAlignment;
    uint64_t PlacementOffset;
    uint64_t BounceOffset;
  };
  const PlacementCase Cases[] = {
      {4096, 4096, 0, 4096}, {4096, 4096, 16, 4080}, {8, 64, 8, 8}, {8, 64, 13, 3}, {0, 64, 13, 0}, {1, 64, 13, 0},
  };
  for (const PlacementCase &Case : Cases) {
    SCOPED_TRACE("IoAlign " + std::to_string(Case.IoAlign) + ", allocation " +
                 std::to_string(Case.PlacementOffset) + " past a multiple of " +
                 std::to_string(Case.PlacementAlignment));
    DiskIoBench Bench(512, 16, Case.IoAlign);
    Bench.Firmware.SetAllocationPlacement(Case.PlacementAlignment, Case.PlacementOffset);
    uint8_t Data[10];
    Bench.ClearLogs();

    ASSERT_EQ(Bench.Read(1000, sizeof Data, Data), EFI_SUCCESS);

    auto Frees = Bench.Firmware.CallsOf(Service::FreePool);
    ASSERT_EQ(Frees.size(), 1u);
    ASSERT_EQ(Bench.Device.Transfers().size(), 1u);
    auto *Allocation = reinterpret_cast<const uint8_t *>(Frees[0].Args[0]);
    EXPECT_EQ(Bench.Device.Transfers()[0].Buffer, Allocation + Case.BounceOffset);
  }
}

// An IoAlign above 1 that is no power of two is not refused, and the bounce
// buffer still lies with a whole chunk inside the allocation.
TEST(TransferTest, IoAlignThatIsNoPowerOfTwoStaysInsideTheAllocation) {
  for (uint64_t PlacementOffset : {0u, 5u, 17u, 23u, 40u}) {
    SCOPED_TRACE("allocation at offset " + std::to_string(PlacementOffset));
    DiskIoBench Bench(512, 200, 24);
    Bench.Firmware.SetAllocationPlacement(64, PlacementOffset);
    CallerBuffer Buffer(100 * 512, 1);
    Bench.ClearLogs();

    Bench.Read(0, Buffer.Size(), Buffer.Data());

    auto Allocations = Bench.Firmware.CallsOf(Service::AllocatePool);
    ASSERT_EQ(Allocations.size(), 1u);
    EXPECT_EQ(Allocations[0].Args[1], 24u + 64 * 512);
    auto Frees = Bench.Firmware.CallsOf(Service::FreePool);
    ASSERT_EQ(Frees.size(), 1u);
    auto *Start = reinterpret_cast<const uint8_t *>(Frees[0].Args[0]);
    ASSERT_FALSE(Bench.Device.Transfers().empty());
    for (const auto &Transfer : Bench.Device.Transfers()) {
      auto *Where = static_cast<const uint8_t *>(Transfer.Buffer);
      EXPECT_GT(Where, Start);
      EXPECT_LE(Where + Transfer.Bytes, Start + Allocations[0].Args[1]);
    }
  }
}

}  // namespace
}  // namespace sectorgate_test
