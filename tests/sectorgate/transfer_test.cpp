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
constexpr int64_t CallerAt(int64_t Offset) { return Offset; }

struct ExpectedTransfer {
  bool Write;
  EFI_LBA Lba;
  uint64_t Blocks;
  int64_t CallerOffset;
};

ExpectedTransfer ReadBlocks(EFI_LBA Lba, uint64_t Blocks, int64_t Where) { return {false, Lba, Blocks, Where}; }
ExpectedTransfer WriteBlocks(EFI_LBA Lba, uint64_t Blocks, int64_t Where) { return {true, Lba, Blocks, Where}; }

struct SequenceCase {
  std::string Name;
  Op Operation;
  uint32_t BlockSize = 512;
  uint32_t IoAlign = 0;
  uint64_t BufferMisalignment = 0;
  uint64_t Offset;
  uint64_t Size;
  std::vector<ExpectedTransfer> Transfers;
};

void PrintTo(const SequenceCase &Case, std::ostream *Out) { *Out << Case.Name; }

std::vector<SequenceCase> SequenceCases() {
  constexpr uint32_t B = 512;
  return {
      {.Name = "ten bytes inside a block, read", .Operation = Op::Read, .Offset = 1000, .Size = 10,
       .Transfers = {ReadBlocks(1, 1, kBounce)}},
      {.Name = "ten bytes inside a block, write", .Operation = Op::Write, .Offset = 1000, .Size = 10,
       .Transfers = {ReadBlocks(1, 1, kBounce), WriteBlocks(1, 1, kBounce)}},
      {.Name = "nothing at a block boundary, read", .Operation = Op::Read, .Offset = 1024, .Size = 0, .Transfers = {}},
      {.Name = "nothing at a block boundary, write", .Operation = Op::Write, .Offset = 1024, .Size = 0,
       .Transfers = {}},
      {.Name = "nothing inside a block, read", .Operation = Op::Read, .Offset = 1000, .Size = 0,
       .Transfers = {ReadBlocks(1, 1, kBounce)}},
      {.Name = "nothing inside a block, write", .Operation = Op::Write, .Offset = 1000, .Size = 0,
       .Transfers = {ReadBlocks(1, 1, kBounce), WriteBlocks(1, 1, kBounce)}},
      {.Name = "head ending on a boundary, read", .Operation = Op::Read, .Offset = 1000, .Size = 24,
       .Transfers = {ReadBlocks(1, 1, kBounce)}},
      {.Name = "head ending on a boundary, write", .Operation = Op::Write, .Offset = 1000, .Size = 24,
       .Transfers = {ReadBlocks(1, 1, kBounce), WriteBlocks(1, 1, kBounce)}},
      {.Name = "tail only, read", .Operation = Op::Read, .Offset = 1024, .Size = 100,
       .Transfers = {ReadBlocks(2, 1, kBounce)}},
      {.Name = "tail only, write", .Operation = Op::Write, .Offset = 1024, .Size = 100,
       .Transfers = {ReadBlocks(2, 1, kBounce), WriteBlocks(2, 1, kBounce)}},
      {.Name = "whole blocks only, read", .Operation = Op::Read, .Offset = 1024, .Size = 1024,
       .Transfers = {ReadBlocks(2, 2, CallerAt(0))}},
      {.Name = "head, direct middle and tail, read", .Operation = Op::Read, .BufferMisalignment = 3, .Offset = 1000,
       .Size = 24 + 3 * B + 7,
       .Transfers = {ReadBlocks(1, 1, kBounce), ReadBlocks(2, 3, CallerAt(24)), ReadBlocks(5, 1, kBounce)}},
      {.Name = "head, direct middle and tail, write", .Operation = Op::Write, .BufferMisalignment = 3, .Offset = 1000,
       .Size = 24 + 3 * B + 7,
       .Transfers = {ReadBlocks(1, 1, kBounce), WriteBlocks(1, 1, kBounce), WriteBlocks(2, 3, CallerAt(24)),
                     ReadBlocks(5, 1, kBounce), WriteBlocks(5, 1, kBounce)}},
      {.Name = "1000-block aligned middle, read", .Operation = Op::Read, .IoAlign = 8, .Offset = 0, .Size = 1000 * B,
       .Transfers = {ReadBlocks(0, 1000, CallerAt(0))}},
      {.Name = "1000-block aligned middle, write", .Operation = Op::Write, .IoAlign = 8, .Offset = 0,
       .Size = 1000 * B, .Transfers = {WriteBlocks(0, 1000, CallerAt(0))}},
      {.Name = "130-block misaligned middle, read", .Operation = Op::Read, .IoAlign = 4, .BufferMisalignment = 1,
       .Offset = 10 * B, .Size = 130 * B,
       .Transfers = {ReadBlocks(10, 64, kBounce), ReadBlocks(74, 64, kBounce), ReadBlocks(138, 2, kBounce)}},
      {.Name = "130-block misaligned middle, write", .Operation = Op::Write, .IoAlign = 4, .BufferMisalignment = 1,
       .Offset = 10 * B, .Size = 130 * B,
       .Transfers = {WriteBlocks(10, 64, kBounce), WriteBlocks(74, 64, kBounce), WriteBlocks(138, 2, kBounce)}},
      {.Name = "head ending 3 bytes into an aligned buffer, read", .Operation = Op::Read, .IoAlign = 4,
       .Offset = 5 * B - 3, .Size = 3 + 2 * B, .Transfers = {ReadBlocks(4, 1, kBounce), ReadBlocks(5, 2, kBounce)}},
      {.Name = "head ending 3 bytes into an aligned buffer, write", .Operation = Op::Write, .IoAlign = 4,
       .Offset = 5 * B - 3, .Size = 3 + 2 * B,
       .Transfers = {ReadBlocks(4, 1, kBounce), WriteBlocks(4, 1, kBounce), WriteBlocks(5, 2, kBounce)}},
      {.Name = "head realigning a misaligned buffer goes direct", .Operation = Op::Read, .IoAlign = 4,
       .BufferMisalignment = 1, .Offset = 5 * B - 3, .Size = 3 + 2 * B,
       .Transfers = {ReadBlocks(4, 1, kBounce), ReadBlocks(5, 2, CallerAt(3))}},
      {.Name = "IoAlign 1 sends a misaligned middle direct", .Operation = Op::Read, .IoAlign = 1,
       .BufferMisalignment = 1, .Offset = 0, .Size = 130 * B, .Transfers = {ReadBlocks(0, 130, CallerAt(0))}},
      {.Name = "misaligned middle of exactly one chunk", .Operation = Op::Read, .BlockSize = 2048, .IoAlign = 8,
       .BufferMisalignment = 2, .Offset = 3 * 2048, .Size = 64 * 2048, .Transfers = {ReadBlocks(3, 64, kBounce)}},
      {.Name = "misaligned middle one block over a chunk", .Operation = Op::Write, .BlockSize = 2048, .IoAlign = 8,
       .BufferMisalignment = 2, .Offset = 3 * 2048, .Size = 65 * 2048,
       .Transfers = {WriteBlocks(3, 64, kBounce), WriteBlocks(67, 1, kBounce)}},
      {.Name = "odd block size, head, chunked middle and tail", .Operation = Op::Write, .BlockSize = 777,
       .IoAlign = 2, .BufferMisalignment = 1, .Offset = 777 * 3 + 5, .Size = 772 + 66 * 777 + 9,
       .Transfers = {ReadBlocks(3, 1, kBounce), WriteBlocks(3, 1, kBounce), WriteBlocks(4, 64, kBounce),
                     WriteBlocks(68, 2, kBounce), ReadBlocks(70, 1, kBounce), WriteBlocks(70, 1, kBounce)}},
  };
}

// A row's request on a fresh rig, and the one bounce allocation every
// request makes, wherever its transfers go.
class TransferSequenceTest : public testing::TestWithParam<SequenceCase> {
 protected:
  // One allocation of a 64-block chunk (+ IoAlign when that exceeds 1),
  // taken before the first transfer and freed after the last one.
  static void ExpectOneBounceAllocation(DiskIoRig &Rig, uint32_t BlockSize, uint32_t IoAlign) {
    auto Allocations = Rig.Firmware.CallsOf(Service::AllocatePool);
    ASSERT_EQ(Allocations.size(), 1u);
    EXPECT_EQ(Allocations[0].AllocatePool().PoolType, EfiBootServicesData);
    EXPECT_EQ(Allocations[0].AllocatePool().Size, uint64_t{BlockSize} * 64 + (IoAlign > 1 ? IoAlign : 0));
    EXPECT_EQ(Rig.Firmware.CallCount(Service::FreePool), 1u);
    EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
    const auto &Log = Rig.Firmware.CallLog();
    EXPECT_EQ(Log.front().Which, Service::AllocatePool);
    EXPECT_EQ(Log.back().Which, Service::FreePool);
  }

  // Where a kBounce transfer must point: the first IoAlign boundary strictly
  // above that allocation (a whole IoAlign in when it is aligned already),
  // or the allocation itself for an IoAlign of 0 or 1. The rows use powers
  // of two only; any other IoAlign, or a request that freed other than one
  // block, answers null, which no transfer matches.
  static const uint8_t *BounceBufferOf(DiskIoRig &Rig, uint32_t IoAlign) {
    auto Freed = FreedBlocks(Rig.Firmware);
    if (Freed.size() != 1 || (IoAlign & (IoAlign - 1)) != 0) return nullptr;
    uintptr_t Allocation = reinterpret_cast<uintptr_t>(Freed[0]);
    if (IoAlign > 1) Allocation += IoAlign - (Allocation & (IoAlign - 1));
    return reinterpret_cast<const uint8_t *>(Allocation);
  }
};

// Every transfer of the request, in order, with its block, length and
// buffer; afterwards the caller's buffer and the device hold exactly what a
// plain byte array would, and the bounce allocation is gone.
TEST_P(TransferSequenceTest, MakesExactlyTheseTransfers) {
  const SequenceCase &Case = GetParam();
  DiskIoRig Rig(Case.BlockSize, 1100, Case.IoAlign);
  std::vector<uint8_t> &Disk = Rig.Device.Bytes();
  FillPattern(Disk.data(), Disk.size(), 1);
  std::vector<uint8_t> Model = Disk;
  GuardedBuffer Buffer(Case.Size, Case.BufferMisalignment);
  FillPattern(Buffer.Data(), Case.Size, 2);
  std::vector<uint8_t> Written(Buffer.Data(), Buffer.Data() + Case.Size);
  Rig.ClearLogs();

  EFI_STATUS Status = Case.Operation == Op::Read ? Rig.Read(Case.Offset, Case.Size, Buffer.Data())
                                                 : Rig.Write(Case.Offset, Case.Size, Buffer.Data());

  EXPECT_EQ(Status, EFI_SUCCESS);
  ExpectOneBounceAllocation(Rig, Case.BlockSize, Case.IoAlign);
  const uint8_t *Bounce = BounceBufferOf(Rig, Case.IoAlign);
  const auto &Transfers = Rig.Device.Transfers();
  ASSERT_EQ(Transfers.size(), Case.Transfers.size());
  for (size_t Index = 0; Index < Transfers.size(); ++Index) {
    SCOPED_TRACE("transfer " + std::to_string(Index + 1));
    const ExpectedTransfer &Expected = Case.Transfers[Index];
    EXPECT_EQ(Transfers[Index].Write, Expected.Write);
    EXPECT_EQ(Transfers[Index].MediaId, Rig.MediaId());
    EXPECT_EQ(Transfers[Index].Lba, Expected.Lba);
    EXPECT_EQ(Transfers[Index].Bytes, Expected.Blocks * Case.BlockSize);
    const uint8_t *Where = Expected.CallerOffset == kBounce ? Bounce : Buffer.Data() + Expected.CallerOffset;
    EXPECT_EQ(Transfers[Index].Buffer, Where);
  }
  EXPECT_EQ(Rig.Device.RuleViolations(), 0u);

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
  DiskIoRig Rig(512, 8, 0);
  std::vector<uint8_t> &Disk = Rig.Device.Bytes();
  FillPattern(Disk.data(), Disk.size(), 3);
  std::vector<uint8_t> Before = Disk;
  uint8_t Data[700];
  std::memset(Data, 0xEE, sizeof Data);

  ASSERT_EQ(Rig.Write(1000, sizeof Data, Data), EFI_SUCCESS);

  for (size_t Index = 0; Index < Disk.size(); ++Index) {
    bool Covered = Index >= 1000 && Index < 1000 + sizeof Data;
    ASSERT_EQ(Disk[Index], Covered ? 0xEE : Before[Index]) << "byte " << Index;
  }
}

// What the firmware and the device saw of a refused request: nothing.
void ExpectUntouched(DiskIoRig &Rig) {
  EXPECT_EQ(Rig.AllocationCount(), 0u);
  EXPECT_TRUE(Rig.Device.Transfers().empty());
  EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
}

struct RefusalCase {
  std::string Name;
  Op Operation = Op::Read;
  uint8_t MediaPresent = 1;
  uint8_t ReadOnly = 0;
  uint32_t BlockSize = 512;
  bool WrongMediaId = false;
  uint64_t Offset = 0;
  uint64_t Size = 16;
  bool NullBuffer = false;
  EFI_STATUS Expected;
};

// Requests refused before any allocation or device access, in the order
// the tests are made: read-only, MediaId, range, block size, null buffer.
TEST(TransferTest, RefusesBeforeTouchingAnything) {
  constexpr uint64_t kDiskBytes = 16 * 512;
  const RefusalCase Cases[] = {
      {.Name = "read with another MediaId", .WrongMediaId = true, .Expected = EFI_MEDIA_CHANGED},
      {.Name = "read one byte past the end", .Offset = kDiskBytes - 15, .Expected = EFI_INVALID_PARAMETER},
      {.Name = "read starting past the end", .Offset = kDiskBytes + 1, .Size = 0, .Expected = EFI_INVALID_PARAMETER},
      {.Name = "read whose end passes 2^64", .Offset = UINT64_MAX - 7, .Expected = EFI_INVALID_PARAMETER},
      {.Name = "read MediaId tested before the range", .WrongMediaId = true, .Offset = kDiskBytes,
       .Expected = EFI_MEDIA_CHANGED},
      {.Name = "write to read-only with another MediaId", .Operation = Op::Write, .ReadOnly = 1,
       .WrongMediaId = true, .Expected = EFI_WRITE_PROTECTED},
      {.Name = "write with another MediaId and no medium", .Operation = Op::Write, .MediaPresent = 0,
       .WrongMediaId = true, .Expected = EFI_MEDIA_CHANGED},
      {.Name = "read, block size 0", .BlockSize = 0, .Size = 0, .Expected = EFI_INVALID_PARAMETER},
      {.Name = "read, block size 0, no medium", .MediaPresent = 0, .BlockSize = 0, .Expected = EFI_NO_MEDIA},
      {.Name = "write, block size 0", .Operation = Op::Write, .BlockSize = 0, .Expected = EFI_INVALID_PARAMETER},
      {.Name = "write, block size 0, no medium", .Operation = Op::Write, .MediaPresent = 0, .BlockSize = 0,
       .Expected = EFI_NO_MEDIA},
      {.Name = "read, 64 blocks overflow 32 bits", .BlockSize = 0x4000000, .Expected = EFI_INVALID_PARAMETER},
      {.Name = "read, 64 blocks overflow 32 bits, no medium", .MediaPresent = 0, .BlockSize = 0x4000000,
       .Expected = EFI_NO_MEDIA},
      {.Name = "write, 64 blocks overflow 32 bits", .Operation = Op::Write, .BlockSize = 0x4000000,
       .Expected = EFI_INVALID_PARAMETER},
      {.Name = "write, 64 blocks overflow 32 bits, no medium", .Operation = Op::Write, .MediaPresent = 0,
       .BlockSize = 0xFFFFFFFF, .Expected = EFI_NO_MEDIA},
      {.Name = "read-only tested before the block size", .Operation = Op::Write, .ReadOnly = 1, .BlockSize = 0,
       .Expected = EFI_WRITE_PROTECTED},
      {.Name = "read into a null buffer", .NullBuffer = true, .Expected = EFI_INVALID_PARAMETER},
      {.Name = "read into a null buffer, no medium", .MediaPresent = 0, .NullBuffer = true,
       .Expected = EFI_INVALID_PARAMETER},
      {.Name = "write from a null buffer", .Operation = Op::Write, .NullBuffer = true,
       .Expected = EFI_INVALID_PARAMETER},
      {.Name = "null buffer after the MediaId test", .WrongMediaId = true, .NullBuffer = true,
       .Expected = EFI_MEDIA_CHANGED},
      {.Name = "null buffer after the block size test", .Operation = Op::Write, .MediaPresent = 0, .BlockSize = 0,
       .NullBuffer = true, .Expected = EFI_NO_MEDIA},
  };
  for (const RefusalCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    DiskIoRig Rig(512, 16, 0);
    EFI_BLOCK_IO_MEDIA &Media = Rig.Device.Media();
    Media.MediaPresent = Case.MediaPresent;
    Media.ReadOnly = Case.ReadOnly;
    Media.BlockSize = Case.BlockSize;
    uint32_t Id = Rig.MediaId() + (Case.WrongMediaId ? 1 : 0);
    uint8_t Data[16] = {};
    void *Buffer = Case.NullBuffer ? nullptr : Data;
    Rig.ClearLogs();

    EFI_STATUS Status = Case.Operation == Op::Read ? Rig.Read(Id, Case.Offset, Case.Size, Buffer)
                                                   : Rig.Write(Id, Case.Offset, Case.Size, Buffer);

    EXPECT_EQ(Status, Case.Expected);
    ExpectUntouched(Rig);
  }
}

// ReadDisk accepts a request whose last byte is the medium's last byte.
TEST(TransferTest, ReadEndingAtTheEndOfTheMediumPasses) {
  DiskIoRig Rig(512, 16, 0);
  FillPattern(Rig.Device.Bytes().data(), 16 * 512, 4);
  uint8_t Data[600];

  ASSERT_EQ(Rig.Read(16 * 512 - sizeof Data, sizeof Data, Data), EFI_SUCCESS);

  EXPECT_EQ(0, std::memcmp(Data, Rig.Device.Bytes().data() + 16 * 512 - sizeof Data, sizeof Data));
}

// Without a medium ReadDisk tests neither MediaId nor range: the request is
// allocated for and reaches the device, whose answer is the result.
TEST(TransferTest, ReadWithoutMediumLeavesTheVerdictToTheDevice) {
  DiskIoRig Rig(512, 16, 0);
  Rig.Device.Media().MediaPresent = 0;
  uint8_t Data[16];
  Rig.ClearLogs();

  EFI_STATUS Status = Rig.Read(Rig.MediaId() + 1, 100 * 512 + 3, sizeof Data, Data);

  EXPECT_EQ(Rig.AllocationCount(), 1u);
  ASSERT_EQ(Rig.Device.Transfers().size(), 1u);
  const auto &Transfer = Rig.Device.Transfers()[0];
  EXPECT_EQ(Transfer.MediaId, Rig.MediaId() + 1);
  EXPECT_EQ(Transfer.Lba, 100u);
  EXPECT_TRUE(EFI_ERROR(Transfer.Result));
  EXPECT_EQ(Status, Transfer.Result);
  EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
}

// WriteDisk has no range test: a write running off the end writes what lies
// inside, and the first transfer past the end answers for the request.
TEST(TransferTest, WritePastTheEndStopsAtTheDevicesRefusal) {
  DiskIoRig Rig(512, 16, 0);
  std::vector<uint8_t> &Disk = Rig.Device.Bytes();
  uint8_t Data[512];
  std::memset(Data, 0x77, sizeof Data);
  Rig.ClearLogs();

  EFI_STATUS Status = Rig.Write(15 * 512 + 100, sizeof Data, Data);

  const auto &Transfers = Rig.Device.Transfers();
  ASSERT_EQ(Transfers.size(), 3u);
  EXPECT_FALSE(Transfers[2].Write);
  EXPECT_EQ(Transfers[2].Lba, 16u);
  EXPECT_TRUE(EFI_ERROR(Transfers[2].Result));
  EXPECT_EQ(Status, Transfers[2].Result);
  EXPECT_TRUE(std::all_of(Disk.begin() + 15 * 512 + 100, Disk.end(), [](uint8_t B) { return B == 0x77; }));
  EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
}

// Offsets and sizes that only 64-bit arithmetic gets right when UINTN has 32
// bits: a medium past 4 GiB (its size, and the block of an offset beyond
// 2^32) and a BufferSize near 4 GiB. The RAM store behind the medium holds
// 16 blocks, so the device refuses each transfer below; what counts is that
// the driver passes the range test and asks for the right block and length.
TEST(TransferTest, OffsetsPast4GiBAndSizesNear4GiBReachTheRightBlocks) {
  constexpr uint64_t kMediumBytes = uint64_t{10} << 30;
  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  struct Case {
    const char *Name;
    Op Operation;
    uint64_t Offset;
    UINTN Size;
    EFI_LBA Lba;  // the block and length of the one transfer
    UINTN Bytes;
  };
  const Case Cases[] = {
      {"read inside a block past 2^32", Op::Read, k4GiB + 3 * 512 + 5, 10, (k4GiB >> 9) + 3, 512},
      {"read ending at the end of a 10 GiB medium", Op::Read, kMediumBytes - 1024, 1024, (kMediumBytes >> 9) - 2,
       1024},
      {"write of whole blocks past 2^32", Op::Write, k4GiB + 512, 512, (k4GiB >> 9) + 1, 512},
      {"read of 4 GiB - 512 bytes", Op::Read, 512, UINTN(0xFFFFFE00), 1, UINTN(0xFFFFFE00)},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    DiskIoRig Rig(512, 16, 0);
    Rig.Device.Media().LastBlock = kMediumBytes / 512 - 1;
    std::vector<uint8_t> Before = Rig.Device.Bytes();
    uint8_t Data[1024] = {};
    Rig.ClearLogs();

    EFI_STATUS Status = Each.Operation == Op::Read ? Rig.Read(Each.Offset, Each.Size, Data)
                                                   : Rig.Write(Each.Offset, Each.Size, Data);

    const auto &Transfers = Rig.Device.Transfers();
    EXPECT_EQ(Transfers.size(), 1u);
    if (Transfers.size() != 1) continue;
    EXPECT_EQ(Transfers[0].Write, Each.Operation == Op::Write);
    EXPECT_EQ(Transfers[0].Lba, Each.Lba);
    EXPECT_EQ(Transfers[0].Bytes, Each.Bytes);
    EXPECT_TRUE(EFI_ERROR(Transfers[0].Result));
    EXPECT_EQ(Status, Transfers[0].Result);
    EXPECT_TRUE(Rig.Device.Bytes() == Before);
    EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
  }
}

// A 32 MiB block size and an IoAlign of 2 GiB: a bounce allocation of a
// chunk plus the alignment is 4 GiB, which no IA32 pool can give. The request
// fails for want of pool; asking for that size cut to 32 bits (0 bytes) would
// have the chunk read into memory the driver does not own.
TEST(TransferTest, BounceAllocationOf4GiBIsRefusedNotCutShort) {
  for (Op Operation : {Op::Read, Op::Write}) {
    DiskIoRig Rig(0x2000000, 1, 0x80000000);
    uint8_t Data[16] = {};
    Rig.ClearLogs();

    EFI_STATUS Status = Operation == Op::Read ? Rig.Read(100, sizeof Data, Data) : Rig.Write(100, sizeof Data, Data);

    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    for (const substitute::CallRecord &Call : Rig.Firmware.CallsOf(Service::AllocatePool)) {
      EXPECT_EQ(uint64_t{Call.AllocatePool().Size}, uint64_t{1} << 32);
    }
    EXPECT_TRUE(Rig.Device.Transfers().empty());
    EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
  }
}

// An exhausted pool refuses the request before the device is touched.
TEST(TransferTest, NoPoolForTheBounceBuffer) {
  for (Op Operation : {Op::Read, Op::Write}) {
    DiskIoRig Rig(512, 16, 0);
    uint8_t Data[16] = {};
    Rig.ClearLogs();
    Rig.Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

    EFI_STATUS Status = Operation == Op::Read ? Rig.Read(1000, 16, Data) : Rig.Write(1000, 16, Data);

    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Rig.Device.Transfers().empty());
    EXPECT_EQ(Rig.Firmware.CallCount(Service::FreePool), 0u);
  }
}

// A null buffer is fine when nothing is to be moved.
TEST(TransferTest, EmptyRequestWithNullBufferSucceeds) {
  DiskIoRig Rig(512, 16, 0);
  Rig.ClearLogs();
  EXPECT_EQ(Rig.Read(1024, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rig.Write(1024, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rig.AllocationCount(), 2u);
  EXPECT_TRUE(Rig.Device.Transfers().empty());
}

// A head, a direct middle and a tail written: five transfers. An error in
// any of them ends the request there with that error; what went before stays.
TEST(TransferTest, ErrorEndsTheRequestAtOnce) {
  struct TransferOfTheRequest {
    Service Which;
    uint64_t Nth;  // of its kind
  };
  // Head read and write, middle write, tail read and write.
  const TransferOfTheRequest InOrder[] = {{Service::ReadBlocks, 1},
                                          {Service::WriteBlocks, 1},
                                          {Service::WriteBlocks, 2},
                                          {Service::ReadBlocks, 2},
                                          {Service::WriteBlocks, 3}};
  for (uint64_t Failing = 1; Failing <= 5; ++Failing) {
    SCOPED_TRACE("failing transfer " + std::to_string(Failing));
    DiskIoRig Rig(512, 16, 0);
    std::vector<uint8_t> &Disk = Rig.Device.Bytes();
    std::vector<uint8_t> Before = Disk;
    uint8_t Data[12 + 2 * 512 + 20];
    std::memset(Data, 0x3C, sizeof Data);
    Rig.ClearLogs();
    Rig.Firmware.InjectFailure(InOrder[Failing - 1].Which, InOrder[Failing - 1].Nth, EFI_DEVICE_ERROR);

    EXPECT_EQ(Rig.Write(500, sizeof Data, Data), EFI_DEVICE_ERROR);

    EXPECT_EQ(Rig.Device.Transfers().size(), Failing);
    EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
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
  DiskIoRig Rig(512, 200, 4);
  GuardedBuffer Buffer(130 * 512, 1);
  Rig.ClearLogs();
  Rig.Firmware.InjectFailure(Service::ReadBlocks, 2, EFI_NO_MEDIA);

  EXPECT_EQ(Rig.Read(0, Buffer.Size(), Buffer.Data()), EFI_NO_MEDIA);

  EXPECT_EQ(Rig.Device.Transfers().size(), 2u);
  EXPECT_EQ(Rig.Firmware.LiveBlockCount(), 0u);
}

// Warnings count as success, so the request goes on after one. It answers
// with its final transfer's status: a warning from an earlier transfer
// disappears behind a later success.
TEST(TransferTest, WarningSurvivesOnlyFromTheLastTransfer) {
  struct WarningCase {
    const char *Name;
    Op Operation;
    uint64_t Offset;
    uint64_t Size;
    uint32_t IoAlign = 0;
    uint64_t Misalignment = 0;
    Service Warned;
    uint64_t WarnedCall;  // of its kind
    EFI_STATUS Expected;
  };
  const WarningCase Cases[] = {
      {.Name = "head then tail, head warns", .Operation = Op::Read, .Offset = 1000, .Size = 100,
       .Warned = Service::ReadBlocks, .WarnedCall = 1, .Expected = EFI_SUCCESS},
      {.Name = "head then tail, tail warns", .Operation = Op::Read, .Offset = 1000, .Size = 100,
       .Warned = Service::ReadBlocks, .WarnedCall = 2, .Expected = EFI_WARN_WRITE_FAILURE},
      {.Name = "head alone warns", .Operation = Op::Read, .Offset = 1000, .Size = 24, .Warned = Service::ReadBlocks,
       .WarnedCall = 1, .Expected = EFI_WARN_WRITE_FAILURE},
      {.Name = "read-modify-write, read warns", .Operation = Op::Write, .Offset = 1000, .Size = 10,
       .Warned = Service::ReadBlocks, .WarnedCall = 1, .Expected = EFI_SUCCESS},
      {.Name = "read-modify-write, write warns", .Operation = Op::Write, .Offset = 1000, .Size = 10,
       .Warned = Service::WriteBlocks, .WarnedCall = 1, .Expected = EFI_WARN_WRITE_FAILURE},
      {.Name = "first of three chunks warns", .Operation = Op::Read, .Offset = 0, .Size = 130 * 512, .IoAlign = 4,
       .Misalignment = 1, .Warned = Service::ReadBlocks, .WarnedCall = 1, .Expected = EFI_SUCCESS},
      {.Name = "last of three chunks warns", .Operation = Op::Read, .Offset = 0, .Size = 130 * 512, .IoAlign = 4,
       .Misalignment = 1, .Warned = Service::ReadBlocks, .WarnedCall = 3, .Expected = EFI_WARN_WRITE_FAILURE},
  };
  for (const WarningCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    DiskIoRig Rig(512, 200, Case.IoAlign);
    std::vector<uint8_t> Model = Rig.Device.Bytes();
    GuardedBuffer Buffer(Case.Size, Case.Misalignment);
    Rig.Firmware.InjectFailure(Case.Warned, Case.WarnedCall, EFI_WARN_WRITE_FAILURE);

    EFI_STATUS Status = Case.Operation == Op::Read ? Rig.Read(Case.Offset, Case.Size, Buffer.Data())
                                                   : Rig.Write(Case.Offset, Case.Size, Buffer.Data());

    EXPECT_EQ(Status, Case.Expected);
    // The warned transfer still moved its data, so the request completed.
    if (Case.Operation == Op::Write) {
      std::memcpy(Model.data() + Case.Offset, Buffer.Data(), Case.Size);
      EXPECT_TRUE(Rig.Device.Bytes() == Model);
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
      {.IoAlign = 4096, .PlacementAlignment = 4096, .PlacementOffset = 0, .BounceOffset = 4096},
      {.IoAlign = 4096, .PlacementAlignment = 4096, .PlacementOffset = 16, .BounceOffset = 4080},
      {.IoAlign = 8, .PlacementAlignment = 64, .PlacementOffset = 8, .BounceOffset = 8},
      {.IoAlign = 8, .PlacementAlignment = 64, .PlacementOffset = 13, .BounceOffset = 3},
      {.IoAlign = 0, .PlacementAlignment = 64, .PlacementOffset = 13, .BounceOffset = 0},
      {.IoAlign = 1, .PlacementAlignment = 64, .PlacementOffset = 13, .BounceOffset = 0},
  };
  for (const PlacementCase &Case : Cases) {
    SCOPED_TRACE("IoAlign " + std::to_string(Case.IoAlign) + ", allocation " +
                 std::to_string(Case.PlacementOffset) + " past a multiple of " +
                 std::to_string(Case.PlacementAlignment));
    DiskIoRig Rig(512, 16, Case.IoAlign);
    Rig.Firmware.SetAllocationPlacement(Case.PlacementAlignment, Case.PlacementOffset);
    uint8_t Data[10];
    Rig.ClearLogs();

    ASSERT_EQ(Rig.Read(1000, sizeof Data, Data), EFI_SUCCESS);

    auto Freed = FreedBlocks(Rig.Firmware);
    ASSERT_EQ(Freed.size(), 1u);
    ASSERT_EQ(Rig.Device.Transfers().size(), 1u);
    EXPECT_EQ(Rig.Device.Transfers()[0].Buffer, Freed[0] + Case.BounceOffset);
  }
}

// A pool that places its blocks on 16-byte boundaries, as firmware pools
// do: for an IoAlign of 2 to 16 the allocation is already aligned, so the
// bounce buffer starts a whole IoAlign in and a full chunk ends exactly on
// the allocation's last byte; one byte less allocated or one byte further in
// and the pool's guards report it. An IoAlign of 3 is pinned as the code
// handles it: the mask 2 clears nothing of a 16-byte boundary, so the chunk
// starts 3 bytes in and also ends on the last byte. Whether the device takes
// that address depends on where the host put the block, so that row's
// status is not asserted.
TEST(TransferTest, FullChunkEndsOnTheAllocationsLastByte) {
  struct EndCase {
    uint32_t IoAlign;
    uint64_t BounceOffset;
    bool DeviceTakesIt;
  };
  const EndCase Cases[] = {{2, 2, true}, {4, 4, true}, {8, 8, true}, {16, 16, true}, {3, 3, false}};
  for (const EndCase &Case : Cases) {
    for (Op Operation : {Op::Read, Op::Write}) {
      SCOPED_TRACE(testing::Message() << "IoAlign " << Case.IoAlign << (Operation == Op::Read ? ", read" : ", write"));
      DiskIoRig Rig(512, 100, Case.IoAlign);
      Rig.Firmware.SetAllocationPlacement(16, 0);
      FillPattern(Rig.Device.Bytes().data(), Rig.Device.Bytes().size(), 5);
      // Three bytes past a page: every mask IoAlign - 1 here keeps a bit of
      // that, so the middle goes through the bounce buffer.
      GuardedBuffer Buffer(64 * 512, 3);
      Rig.ClearLogs();

      EFI_STATUS Status = Operation == Op::Read ? Rig.Read(512, Buffer.Size(), Buffer.Data())
                                                : Rig.Write(512, Buffer.Size(), Buffer.Data());

      if (Case.DeviceTakesIt) {
        EXPECT_EQ(Status, EFI_SUCCESS);
        EXPECT_EQ(Rig.Device.RuleViolations(), 0u);
      }
      auto Allocations = Rig.Firmware.CallsOf(Service::AllocatePool);
      auto Freed = FreedBlocks(Rig.Firmware);
      ASSERT_EQ(Allocations.size(), 1u);
      ASSERT_EQ(Freed.size(), 1u);
      UINTN AllocationBytes = Allocations[0].AllocatePool().Size;
      EXPECT_EQ(AllocationBytes, Case.IoAlign + 64 * 512u);
      const uint8_t *Start = Freed[0];
      ASSERT_EQ(Rig.Device.Transfers().size(), 1u);
      const auto &Transfer = Rig.Device.Transfers()[0];
      EXPECT_EQ(Transfer.Buffer, Start + Case.BounceOffset);
      EXPECT_EQ(static_cast<const uint8_t *>(Transfer.Buffer) + Transfer.Bytes, Start + AllocationBytes);
      EXPECT_TRUE(Buffer.GuardsIntact());
    }
  }
}

// An IoAlign above 1 that is no power of two is not refused, and the bounce
// buffer still lies with a whole chunk inside the allocation.
TEST(TransferTest, IoAlignThatIsNoPowerOfTwoStaysInsideTheAllocation) {
  for (uint64_t PlacementOffset : {0u, 5u, 17u, 23u, 40u}) {
    SCOPED_TRACE("allocation at offset " + std::to_string(PlacementOffset));
    DiskIoRig Rig(512, 200, 24);
    Rig.Firmware.SetAllocationPlacement(64, PlacementOffset);
    GuardedBuffer Buffer(100 * 512, 1);
    Rig.ClearLogs();

    Rig.Read(0, Buffer.Size(), Buffer.Data());

    auto Allocations = Rig.Firmware.CallsOf(Service::AllocatePool);
    ASSERT_EQ(Allocations.size(), 1u);
    UINTN AllocationBytes = Allocations[0].AllocatePool().Size;
    EXPECT_EQ(AllocationBytes, 24u + 64 * 512);
    auto Freed = FreedBlocks(Rig.Firmware);
    ASSERT_EQ(Freed.size(), 1u);
    const uint8_t *Start = Freed[0];
    ASSERT_FALSE(Rig.Device.Transfers().empty());
    for (const auto &Transfer : Rig.Device.Transfers()) {
      auto *Where = static_cast<const uint8_t *>(Transfer.Buffer);
      EXPECT_GT(Where, Start);
      EXPECT_LE(Where + Transfer.Bytes, Start + AllocationBytes);
    }
  }
}

}  // namespace
}  // namespace sectorgate_test
