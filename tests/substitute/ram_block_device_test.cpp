// The RAM block device's checks, transfer log, planned failures and the
// producer's device-type byte.
#include <cstring>
#include <functional>
#include <numeric>

#include "substitute_fixture.h"

namespace substitute_test {
namespace {

using substitute::RamBlockDevice;
using substitute::Service;

class RamDeviceTest : public FirmwareTest {
 protected:
  // Block size 512, 8 blocks and an alignment demand of 4, as TheInterfaceDescribesTheMedium
  // confirms with LastBlock 7 and IoAlign 4.
  RamBlockDevice Device{512, 8, 4};
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Device.BlockIo();
  // Room for 4096 bytes plus the buffer offsets tried. alignas(16) makes offset 0 meet the IoAlign
  // of 4, so an offset such as 2 is misaligned.
  alignas(16) uint8_t Buffer[4096 + 16];

  // Each store byte is its index mod 256 because iota on uint8_t wraps, so byte 512 is 0 and byte
  // 3583 is 255. The buffer's 0xEE fill shows which bytes a transfer left untouched.
  void SetUp() override {
    std::iota(Device.Bytes().begin(), Device.Bytes().end(), uint8_t{0});
    std::memset(Buffer, 0xEE, sizeof(Buffer));
  }
};

TEST_F(RamDeviceTest, TheInterfaceDescribesTheMedium) {
  EXPECT_EQ(BlockIo->Revision, 0x00010000u);
  EXPECT_EQ(BlockIo->Media, &Device.Media());
  EXPECT_EQ(BlockIo->Media->MediaId, 1u);
  EXPECT_EQ(BlockIo->Media->MediaPresent, 1);
  EXPECT_EQ(BlockIo->Media->BlockSize, 512u);
  EXPECT_EQ(BlockIo->Media->IoAlign, 4u);
  EXPECT_EQ(BlockIo->Media->LastBlock, 7u);
  EXPECT_EQ(BlockIo->Media->ReadOnly, 0);
  EXPECT_EQ(BlockIo->Media->RemovableMedia, 0);
  // OwnerOf maps the interface pointer back to the device that produced it.
  EXPECT_EQ(RamBlockDevice::OwnerOf(BlockIo), &Device);
}

// The device-type byte starts at zero, and SetDeviceType writes it at that fixed offset in the
// interface's memory.
TEST_F(RamDeviceTest, TheDeviceTypeByteSits122BytesPastTheInterface) {
  auto *Raw = reinterpret_cast<const uint8_t *>(BlockIo);
  EXPECT_EQ(Raw[122], 0);
  Device.SetDeviceType(5);
  EXPECT_EQ(Raw[122], 5);
}

// Reading 1024 bytes from LBA 2 copies store bytes 1024 to 2047 and stops there, leaving
// Buffer[1024] at 0xEE. Writing LBA 7 fills the last block and leaves the byte before it, 3583, at
// its iota value 255. Each transfer appears in the device's own log and in the firmware call log.
TEST_F(RamDeviceTest, ReadsAndWritesMoveWholeBlocksAndAreLoggedTwice) {
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 2, 1024, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Buffer, Device.Bytes().data() + 1024, 1024), 0);
  EXPECT_EQ(Buffer[1024], 0xEE);

  std::memset(Buffer, 0x42, 512);
  ASSERT_EQ(BlockIo->WriteBlocks(BlockIo, 1, 7, 512, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Device.Bytes()[7 * 512], 0x42);
  EXPECT_EQ(Device.Bytes().back(), 0x42);
  EXPECT_EQ(Device.Bytes()[7 * 512 - 1], static_cast<uint8_t>(7 * 512 - 1));

  ASSERT_EQ(Device.Transfers().size(), 2u);
  const RamBlockDevice::Transfer &Read = Device.Transfers()[0];
  EXPECT_FALSE(Read.Write);
  EXPECT_EQ(Read.Lba, 2u);
  EXPECT_EQ(Read.Bytes, 1024u);
  EXPECT_EQ(Read.Buffer, Buffer);
  EXPECT_TRUE(Device.Transfers()[1].Write);
  auto Writes = Firmware.CallsOf(Service::WriteBlocks);
  ASSERT_EQ(Writes.size(), 1u);
  EXPECT_EQ(Writes[0].WriteBlocks().This, BlockIo);
  EXPECT_EQ(Writes[0].WriteBlocks().MediaId, 1u);
  EXPECT_EQ(Writes[0].WriteBlocks().Lba, 7u);
  EXPECT_EQ(Writes[0].WriteBlocks().BufferSize, 512u);
  EXPECT_EQ(Writes[0].WriteBlocks().Buffer, Buffer);
  EXPECT_EQ(Writes[0].Result, EFI_SUCCESS);
}

// One refused or accepted transfer after a change to the media record.
struct CheckCase {
  const char *Name;
  // Optional change to the media record before the transfer; an empty function leaves the record
  // as built.
  std::function<void(EFI_BLOCK_IO_MEDIA &)> Change;
  bool Write;
  uint32_t MediaId;
  EFI_LBA Lba;
  UINTN Bytes;
  // Offset into the aligned Buffer, used to misalign the transfer buffer.
  size_t BufferOffset;
  EFI_STATUS Expected;
  // Expected RuleViolations count; only the partial-block and misaligned cases count one.
  uint64_t Violations;
};

void PrintTo(const CheckCase &C, std::ostream *Out) { *Out << C.Name; }

class RamDeviceCheckTest : public RamDeviceTest, public ::testing::WithParamInterface<CheckCase> {};

// In every refused case the store and the first buffer byte stay unchanged. Each case, refused or
// not, leaves exactly one transfer log entry carrying the status it answered.
TEST_P(RamDeviceCheckTest, RefusesWhatACarefulControllerRefuses) {
  const CheckCase &C = GetParam();
  if (C.Change) {
    C.Change(Device.Media());
  }
  std::vector<uint8_t> StoreBefore = Device.Bytes();
  uint8_t *Target = Buffer + C.BufferOffset;
  EFI_STATUS Status = C.Write ? BlockIo->WriteBlocks(BlockIo, C.MediaId, C.Lba, C.Bytes, Target)
                              : BlockIo->ReadBlocks(BlockIo, C.MediaId, C.Lba, C.Bytes, Target);
  EXPECT_EQ(Status, C.Expected);
  EXPECT_EQ(Device.RuleViolations(), C.Violations);
  if (EFI_ERROR(C.Expected)) {
    EXPECT_EQ(Device.Bytes(), StoreBefore);
    EXPECT_EQ(Buffer[C.BufferOffset], 0xEE);
  }
  ASSERT_EQ(Device.Transfers().size(), 1u);
  EXPECT_EQ(Device.Transfers()[0].Result, C.Expected);
}

void NoMedia(EFI_BLOCK_IO_MEDIA &M) { M.MediaPresent = 0; }
void ReadOnly(EFI_BLOCK_IO_MEDIA &M) { M.ReadOnly = 1; }
void ZeroBlockSize(EFI_BLOCK_IO_MEDIA &M) { M.BlockSize = 0; }
void HugeBlockSize(EFI_BLOCK_IO_MEDIA &M) { M.BlockSize = 0x80000000u; }
void LastBlockBeyondStore(EFI_BLOCK_IO_MEDIA &M) { M.LastBlock = UINT64_MAX; }
void NoAlignDemand(EFI_BLOCK_IO_MEDIA &M) { M.IoAlign = 1; }
void NewMedium(EFI_BLOCK_IO_MEDIA &M) { M.MediaId = 2; }
void ShrunkMedium(EFI_BLOCK_IO_MEDIA &M) { M.LastBlock = 5; }

// Range checks worked through: LBA 7 with 1024 bytes spans blocks 7 and 8, past LastBlock 7. With
// LastBlock shrunk to 5, LBA 4 spans blocks 4 and 5 and passes, while LBA 5 spans 5 and 6 and
// fails. When LastBlock claims UINT64_MAX, LBA 8 is still past the 8-block store. 2^55 times 512
// is 2^64, which wraps to zero, yet that request is still refused. A 2^31-byte block is larger
// than the 4096-byte store. Zero bytes at LBA 3 succeed, but the MediaId check still applies.
INSTANTIATE_TEST_SUITE_P(
    Checks, RamDeviceCheckTest,
    ::testing::Values(
        CheckCase{"NoMedia", NoMedia, false, 1, 0, 512, 0, EFI_NO_MEDIA, 0},
        CheckCase{"OldMediaId", NewMedium, false, 1, 0, 512, 0, EFI_MEDIA_CHANGED, 0},
        CheckCase{"WriteProtected", ReadOnly, true, 1, 0, 512, 0, EFI_WRITE_PROTECTED, 0},
        CheckCase{"ReadOfWriteProtected", ReadOnly, false, 1, 0, 512, 0, EFI_SUCCESS, 0},
        CheckCase{"ZeroBlockSize", ZeroBlockSize, false, 1, 0, 512, 0, EFI_DEVICE_ERROR, 0},
        CheckCase{"PartialBlock", nullptr, false, 1, 0, 100, 0, EFI_BAD_BUFFER_SIZE, 1},
        CheckCase{"MisalignedBuffer", nullptr, true, 1, 0, 512, 2, EFI_INVALID_PARAMETER, 1},
        CheckCase{"AlignOneDemandsNothing", NoAlignDemand, false, 1, 0, 512, 1, EFI_SUCCESS, 0},
        CheckCase{"StartPastLastBlock", nullptr, false, 1, 8, 512, 0, EFI_INVALID_PARAMETER, 0},
        CheckCase{"EndPastLastBlock", nullptr, false, 1, 7, 1024, 0, EFI_INVALID_PARAMETER, 0},
        CheckCase{"EndPastAShrunkLastBlock", ShrunkMedium, false, 1, 5, 1024, 0, EFI_INVALID_PARAMETER, 0},
        CheckCase{"EndAtAShrunkLastBlock", ShrunkMedium, false, 1, 4, 1024, 0, EFI_SUCCESS, 0},
        CheckCase{"HugeLbaPastLastBlock", nullptr, false, 1, UINT64_MAX, 512, 0, EFI_INVALID_PARAMETER, 0},
        CheckCase{"MediaClaimsMoreThanTheStore", LastBlockBeyondStore, false, 1, 8, 512, 0, EFI_INVALID_PARAMETER, 0},
        CheckCase{"LbaTimesBlockSizeWraps", LastBlockBeyondStore, false, 1, uint64_t{1} << 55, 512, 0,
                  EFI_INVALID_PARAMETER, 0},
        CheckCase{"BlockBiggerThanTheStore", HugeBlockSize, false, 1, 0, 0x80000000u, 0, EFI_INVALID_PARAMETER, 0},
        CheckCase{"ZeroBytesSucceeds", nullptr, false, 1, 3, 0, 0, EFI_SUCCESS, 0},
        CheckCase{"ZeroBytesStillChecksTheMedium", NewMedium, false, 1, 3, 0, 0, EFI_MEDIA_CHANGED, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The first two WriteBlocks calls after these lines get the injected statuses. The error leaves
// store byte 512 at its iota value 0, while the warning lets the 0x77 data through.
TEST_F(RamDeviceTest, InjectedErrorMovesNothingAndInjectedWarningMovesTheData) {
  Firmware.InjectFailure(Service::WriteBlocks, 1, EFI_DEVICE_ERROR);
  Firmware.InjectFailure(Service::WriteBlocks, 2, EFI_WARN_WRITE_FAILURE);
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 0, 512, Buffer), EFI_SUCCESS);
  std::memset(Buffer, 0x77, 512);
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, 1, 1, 512, Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(Device.Bytes()[512], static_cast<uint8_t>(512));
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, 1, 1, 512, Buffer), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(Device.Bytes()[512], 0x77);
  EXPECT_EQ(BlockIo->WriteBlocks(BlockIo, 1, 2, 512, Buffer), EFI_SUCCESS);

  // An injected error comes before the checks: a bad request is not counted.
  Firmware.InjectFailure(Service::ReadBlocks, 1, EFI_NO_MEDIA);
  // 100 bytes is a partial block, yet RuleViolations stays 0 because the injected error answers
  // before the checks run.
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 0, 100, Buffer), EFI_NO_MEDIA);
  EXPECT_EQ(Device.RuleViolations(), 0u);
  // An injected warning never lets a refused transfer through.
  Firmware.InjectFailure(Service::ReadBlocks, 1, EFI_WARN_WRITE_FAILURE);
  // LBA 8 is past LastBlock 7, so the checks refuse it, and the pending warning does not replace
  // that answer.
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 8, 512, Buffer), EFI_INVALID_PARAMETER);
  // The device's log holds what each caller was answered.
  std::vector<EFI_STATUS> Answered;
  for (const RamBlockDevice::Transfer &Transfer : Device.Transfers()) Answered.push_back(Transfer.Result);
  EXPECT_EQ(Answered, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_WARN_WRITE_FAILURE, EFI_SUCCESS,
                                               EFI_NO_MEDIA, EFI_INVALID_PARAMETER}));
}

// The injected error leaves Buffer at 0xEE, the next read succeeds, and both transfers are logged.
TEST_F(RamDeviceTest, FirmwareInjectionReachesTransfersToo) {
  Firmware.InjectFailure(Service::ReadBlocks, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 0, 512, Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(Buffer[0], 0xEE);
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 0, 512, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Device.Transfers().size(), 2u);
}

// The device has block size 2048 and 4 blocks, so store byte 2048 is the first byte of LBA 1. The
// read delivers the 9 written there even though no FirmwareTest fixture exists.
TEST(RamDeviceAloneTest, WorksWithoutALiveFirmware) {
  RamBlockDevice Device(2048, 4);
  uint8_t Buffer[2048] = {};
  Device.Bytes()[2048] = 9;
  EXPECT_EQ(Device.BlockIo()->ReadBlocks(Device.BlockIo(), 1, 1, sizeof(Buffer), Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 9);
}

}  // namespace
}  // namespace substitute_test
