// ReadDisk and WriteDisk against a flat byte array, on a RAM device whose
// media record the input may turn hostile between requests (block size 0,
// odd or huge; an IoAlign that is no power of two; no medium; read-only; a
// stale MediaId; a last block beyond the store), with offsets and sizes at
// the 64-bit edges, caller buffers at any alignment, failing allocations and
// device errors or warnings on chosen transfers. Any difference from what
// the model allows aborts, as does any report of the substitute firmware
// (no sink is set, so its default one ends the run).
//
// What an input costs follows what it asks for: one rig lives for the whole
// process and is reset for each input to the store the input chose, the
// caller's buffer is laid out again in the same storage, and after each
// request only the blocks the request covers are compared with the model
// (nothing else can have been written: every transfer is checked to lie
// inside them); the whole store is compared once, when the input ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/require.h"
#include "sectorgate/disk_io_device.h"
#include "substitute/substitute_firmware.h"
#include "test_support/disk_io_rig.h"
#include "test_support/guarded_buffer.h"

namespace {

using substitute::Service;

// The first block size whose 64-block chunk no longer fits 32 bits.
constexpr uint64_t kBlockSizeLimit = 1ull << 26;
// The substitute's pool refuses larger blocks, as an exhausted pool would.
constexpr uint64_t kLargestPoolBlock = 1ull << 30;
// Larger bounce buffers are refused on purpose, to keep each run fast.
constexpr uint64_t kLargestGrantedBounce = 8ull << 20;
constexpr uint64_t kLargestCallerBuffer = 96u << 10;
constexpr int kMostRequests = 16;
// A store of at most 64 blocks (256 KiB of 4096-byte blocks) keeps runs fast
// and still holds requests that span more than one 64-block chunk of small blocks.
constexpr uint64_t kMostStoreBlocks = 64;
constexpr uint64_t kMostStoreBytes = kMostStoreBlocks * 4096;
// Stores are cut from one pseudo-random pattern at an offset the input picks.
constexpr uint64_t kPatternOffsets = 1u << 16;

constexpr uint32_t kStoreBlockSizes[] = {1, 3, 512, 520, 2048, 4096};
constexpr uint32_t kHostileBlockSizes[] = {0, 1, 3, 512, 520, 2048, 4096, 1u << 20, (1u << 26) - 1, 1u << 26,
                                           0xFFFFFFFF};
constexpr uint32_t kIoAligns[] = {0, 1, 2, 3, 4, 8, 12, 64, 512, 4096, 0x80000000};
constexpr EFI_STATUS kDeviceFaults[] = {EFI_DEVICE_ERROR, EFI_NO_MEDIA, EFI_MEDIA_CHANGED, EFI_WARN_WRITE_FAILURE,
                                        EFI_WARN_BUFFER_TOO_SMALL};

bool IsPowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

bool SameBytes(const void *A, const void *B, uint64_t Length) { return Length == 0 || std::memcmp(A, B, Length) == 0; }

// How many leading bytes of A and B agree, found a chunk at a time.
size_t CommonPrefix(const uint8_t *A, const uint8_t *B, size_t Length) {
  constexpr size_t kChunk = 64;
  size_t Agreed = 0;
  while (Length - Agreed >= kChunk && std::memcmp(A + Agreed, B + Agreed, kChunk) == 0) {
    Agreed += kChunk;
  }
  while (Agreed < Length && A[Agreed] == B[Agreed]) {
    ++Agreed;
  }
  return Agreed;
}

const std::vector<uint8_t> &StorePattern() {
  static const std::vector<uint8_t> Pattern = [] {
    std::vector<uint8_t> Bytes(kMostStoreBytes + kPatternOffsets);
    uint32_t State = 1;
    for (uint8_t &Byte : Bytes) {
      State = State * 1103515245u + 12345u;
      Byte = static_cast<uint8_t>(State >> 16);
    }
    return Bytes;
  }();
  return Pattern;
}

// What the driver must answer before it moves a byte, or that it goes on to the device.
struct Expectation {
  bool ReachesDevice;
  EFI_STATUS Status;     // when it does not
  bool TriesAllocation;  // one AllocatePool call, refused or not
};

Expectation Expect(const EFI_BLOCK_IO_MEDIA &Media, bool Write, uint32_t MediaId, uint64_t Offset, uint64_t Size,
                   bool NullBuffer, bool AllocationRefused) {
  if (Write) {
    if (Media.ReadOnly) return {false, EFI_WRITE_PROTECTED, false};
    if (MediaId != Media.MediaId) return {false, EFI_MEDIA_CHANGED, false};
  } else if (Media.MediaPresent) {
    if (MediaId != Media.MediaId) return {false, EFI_MEDIA_CHANGED, false};
    uint64_t End = Offset + Size;
    uint64_t MediumBytes = (Media.LastBlock + 1) * uint64_t{Media.BlockSize};  // modulo 2^64, as the driver takes it
    if (End < Offset || End > MediumBytes) return {false, EFI_INVALID_PARAMETER, false};
  }
  if (Media.BlockSize == 0 || Media.BlockSize >= kBlockSizeLimit) {
    return {false, Media.MediaPresent ? EFI_INVALID_PARAMETER : EFI_NO_MEDIA, false};
  }
  if (NullBuffer && Size != 0) return {false, EFI_INVALID_PARAMETER, false};
  if (AllocationRefused) return {false, EFI_OUT_OF_RESOURCES, true};
  return {true, EFI_SUCCESS, true};
}

uint64_t BounceAllocationBytes(const EFI_BLOCK_IO_MEDIA &Media) {
  uint64_t Bytes = uint64_t{Media.BlockSize} * 64;
  return Media.IoAlign > 1 ? Bytes + Media.IoAlign : Bytes;
}

uint64_t PickOffset(FuzzedDataProvider &Input, uint64_t StoreBytes, uint32_t BlockSize) {
  uint64_t Step = BlockSize == 0 ? 1 : BlockSize;
  switch (Input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return Input.ConsumeIntegralInRange<uint64_t>(0, StoreBytes + 2 * Step);
    case 1:
      return Step * Input.ConsumeIntegralInRange<uint64_t>(0, StoreBytes / Step + 2);
    case 2:
      return UINT64_MAX - Input.ConsumeIntegralInRange<uint64_t>(0, 3 * Step);
    case 3:
      return (1ull << 63) - Step + Input.ConsumeIntegralInRange<uint64_t>(0, 2 * Step);
    default:
      return Input.ConsumeIntegral<uint64_t>();
  }
}

uint64_t PickSize(FuzzedDataProvider &Input, uint32_t BlockSize) {
  uint64_t Step = BlockSize == 0 || BlockSize > kLargestCallerBuffer / 4 ? 512 : BlockSize;
  switch (Input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return 0;
    case 1:
      return Input.ConsumeIntegralInRange<uint64_t>(1, 3 * Step);
    case 2:
      return Input.ConsumeIntegralInRange<uint64_t>(0, kLargestCallerBuffer);
    default:
      return UINT64_MAX - Input.ConsumeIntegralInRange<uint64_t>(0, 4096);  // kept only when refused up front
  }
}

// Turns some fields of the media record hostile, or back to the store's own geometry.
void ChangeMedia(FuzzedDataProvider &Input, EFI_BLOCK_IO_MEDIA &Media, uint32_t StoreBlockSize, uint64_t StoreBytes) {
  if (Input.ConsumeBool()) {
    Media.BlockSize = Input.ConsumeBool() ? StoreBlockSize : Input.PickValueInArray(kHostileBlockSizes);
  }
  if (Input.ConsumeBool()) Media.IoAlign = Input.PickValueInArray(kIoAligns);
  if (Input.ConsumeBool()) Media.MediaPresent = Input.ConsumeBool();
  if (Input.ConsumeBool()) Media.ReadOnly = Input.ConsumeBool();
  if (Input.ConsumeBool()) Media.MediaId = Input.ConsumeIntegralInRange<uint32_t>(1, 3);
  if (Input.ConsumeBool()) {
    uint64_t Blocks = Media.BlockSize == 0 ? 1 : StoreBytes / Media.BlockSize;
    switch (Input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        Media.LastBlock = Blocks == 0 ? 0 : Blocks - 1;
        break;
      case 1:
        Media.LastBlock = Blocks + Input.ConsumeIntegralInRange<uint64_t>(0, 1000);
        break;
      case 2:
        Media.LastBlock = UINT64_MAX - Input.ConsumeIntegralInRange<uint64_t>(0, 2);
        break;
      default:
        Media.LastBlock = Input.ConsumeIntegral<uint64_t>();
        break;
    }
  }
}

// What lives from one input to the next; each input resets what it uses.
struct Reused {
  // The rig's firmware answers only through counts here, so it keeps no call
  // log, and it hands the bounce buffers' host memory out again.
  Reused() : Rig(512, 1) {
    Rig.Firmware.SetCallLogging(false);
    Rig.Firmware.ReuseFreedMemory(true);
  }
  test_support::DiskIoRig Rig;
  test_support::GuardedBuffer Buffer{0, 0};
  std::vector<uint8_t> Model;
  std::vector<uint8_t> Sent;
};

class TransferRun {
 public:
  TransferRun(FuzzedDataProvider &Input, Reused &Kept, uint32_t StoreBlockSize, uint64_t StoreBlocks)
      : Input_(Input),
        StoreBlockSize_(StoreBlockSize),
        Rig_(Kept.Rig),
        Firmware_(Rig_.Firmware),
        Device_(Rig_.Device),
        Buffer_(Kept.Buffer),
        Model_(Kept.Model),
        Sent_(Kept.Sent) {
    Rig_.Reset(StoreBlockSize, StoreBlocks);
    std::vector<uint8_t> &Store = Device_.Bytes();
    uint64_t Offset = Input.ConsumeIntegral<uint32_t>() % kPatternOffsets;
    std::memcpy(Store.data(), StorePattern().data() + Offset, Store.size());
    Model_ = Store;
    uint64_t Alignment = uint64_t{1} << Input.ConsumeIntegralInRange<int>(0, 12);
    Firmware_.SetAllocationPlacement(Alignment, Input.ConsumeIntegralInRange<uint64_t>(0, Alignment - 1));
  }

  // Anything a request changed outside the blocks it covered shows up here.
  void Finish() { REQUIRE(Device_.Bytes() == Model_); }

  void Request() {
    EFI_BLOCK_IO_MEDIA &Media = Device_.Media();
    if (Input_.ConsumeBool()) ChangeMedia(Input_, Media, StoreBlockSize_, Model_.size());
    if (Input_.ConsumeIntegralInRange<int>(0, 3) == 0) {
      Service Transfer = Input_.ConsumeBool() ? Service::ReadBlocks : Service::WriteBlocks;
      Firmware_.InjectFailure(Transfer, Input_.ConsumeIntegralInRange<uint64_t>(1, 3),
                              Input_.PickValueInArray(kDeviceFaults));
    }

    bool Write = Input_.ConsumeBool();
    uint32_t MediaId = Input_.ConsumeIntegralInRange<int>(0, 7) == 0 ? Media.MediaId + 1 : Media.MediaId;
    uint64_t Offset = PickOffset(Input_, Model_.size(), Media.BlockSize);
    uint64_t Size = PickSize(Input_, Media.BlockSize);
    bool NullBuffer = Input_.ConsumeIntegralInRange<int>(0, 15) == 0;
    uint64_t Misalignment = Input_.ConsumeIntegralInRange<uint64_t>(0, 15);

    uint64_t BounceBytes = BounceAllocationBytes(Media);
    bool RefuseAllocation = Input_.ConsumeIntegralInRange<int>(0, 15) == 0 || BounceBytes > kLargestGrantedBounce;
    if (RefuseAllocation) {
      Firmware_.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    }
    bool AllocationRefused = RefuseAllocation || BounceBytes > kLargestPoolBlock;

    Expectation Expected = Expect(Media, Write, MediaId, Offset, Size, NullBuffer, AllocationRefused);
    // A size beyond any real buffer is only handed over when it must be refused before any transfer.
    if (Size > kLargestCallerBuffer && Expected.ReachesDevice) {
      Size = Size % (kLargestCallerBuffer + 1);
      Expected = Expect(Media, Write, MediaId, Offset, Size, NullBuffer, AllocationRefused);
    }
    uint64_t BufferBytes = Size > kLargestCallerBuffer ? 16 : Size;
    uint8_t Fill = Input_.ConsumeIntegral<uint8_t>();
    test_support::GuardedBuffer &Buffer = Buffer_;
    Buffer.Reshape(BufferBytes, Misalignment, Fill);
    Sent_.assign(Buffer.Data(), Buffer.Data() + BufferBytes);

    Firmware_.ClearCallLog();
    Device_.ClearTransfers();
    uint64_t ViolationsBefore = Device_.RuleViolations();
    EFI_DISK_IO_PROTOCOL *DiskIo = Rig_.DiskIo();
    void *Caller = NullBuffer ? nullptr : Buffer.Data();
    EFI_STATUS Status = Write ? DiskIo->WriteDisk(DiskIo, MediaId, Offset, Size, Caller)
                              : DiskIo->ReadDisk(DiskIo, MediaId, Offset, Size, Caller);
    Firmware_.ClearFailures();

    REQUIRE(Buffer.GuardsIntact());
    REQUIRE(Firmware_.LiveBlockCount() == 0);
    REQUIRE(Firmware_.CallCount(Service::AllocatePool) == (Expected.TriesAllocation ? 1u : 0u));
    REQUIRE(Firmware_.CallCount(Service::FreePool) == (Expected.ReachesDevice ? 1u : 0u));
    if (!Expected.ReachesDevice) {
      REQUIRE(Status == Expected.Status);
      // No transfer, so the store is as it was.
      REQUIRE(Device_.Transfers().empty());
      REQUIRE(SameBytes(Buffer.Data(), Sent_.data(), BufferBytes));
      return;
    }
    CheckTransfers(Media, Write, Offset, Size, Status, ViolationsBefore);
    if (Write) {
      CheckWrite(Media.BlockSize, Offset, Size, Buffer.Data(), Status);
    } else {
      CheckRead(Offset, Size, Buffer.Data(), Fill, Status);
    }
  }

 private:
  // Each transfer is whole blocks inside the request's blocks, a read makes
  // no write transfer, an error ends the request, and the request answers
  // what its last transfer answered. So only a write, and only inside its
  // own blocks, can change the store.
  void CheckTransfers(const EFI_BLOCK_IO_MEDIA &Media, bool Write, uint64_t Offset, uint64_t Size, EFI_STATUS Status,
                      uint64_t ViolationsBefore) {
    const auto &Transfers = Device_.Transfers();
    uint64_t BlockSize = Media.BlockSize;
    Wide FirstByte = Wide{Offset} / BlockSize * BlockSize;
    Wide EndByte = (Wide{Offset} + Size + BlockSize - 1) / BlockSize * BlockSize;
    for (size_t Index = 0; Index < Transfers.size(); ++Index) {
      const auto &Transfer = Transfers[Index];
      REQUIRE(Transfer.Bytes % BlockSize == 0 && Transfer.Bytes != 0);
      REQUIRE(Write || !Transfer.Write);
      Wide Start = Wide{Transfer.Lba} * BlockSize;
      REQUIRE(Start >= FirstByte && Start + Transfer.Bytes <= EndByte);
      REQUIRE(!EFI_ERROR(Transfer.Result) || Index + 1 == Transfers.size());
    }
    REQUIRE(Status == (Transfers.empty() ? EFI_SUCCESS : Transfers.back().Result));
    // The device's alignment check assumes a power of two; with any other
    // IoAlign a refusal of the driver's buffer says nothing about the driver.
    if (Media.IoAlign <= 1 || IsPowerOfTwo(Media.IoAlign)) {
      REQUIRE(Device_.RuleViolations() == ViolationsBefore);
    }
  }

  void CheckRead(uint64_t Offset, uint64_t Size, const uint8_t *Buffer, uint8_t Fill, EFI_STATUS Status) {
    if (!EFI_ERROR(Status)) {
      // Every transfer succeeded, so a non-empty request lay inside the store.
      REQUIRE(Size == 0 || SameBytes(Buffer, Model_.data() + Offset, Size));
      return;
    }
    // A read that failed part-way may have filled some of the buffer, but
    // only with the medium's bytes: each byte is the fill or the medium's.
    // Whole chunks that match either are passed over with one comparison.
    constexpr uint64_t kChunk = 64;
    uint8_t Fills[kChunk];
    std::memset(Fills, Fill, kChunk);
    uint64_t StoreBytes = Model_.size();
    for (uint64_t Index = 0; Index < Size;) {
      Wide Position = Wide{Offset} + Index;
      uint64_t Chunk = Size - Index < kChunk ? Size - Index : kChunk;
      bool InStore = Position + Chunk <= StoreBytes;
      if (SameBytes(Buffer + Index, Fills, Chunk) ||
          (InStore && SameBytes(Buffer + Index, Model_.data() + static_cast<size_t>(Position), Chunk))) {
        Index += Chunk;
        continue;
      }
      for (uint64_t End = Index + Chunk; Index < End; ++Index, ++Position) {
        bool FromMedium = Position < StoreBytes && Buffer[Index] == Model_[static_cast<size_t>(Position)];
        REQUIRE(Buffer[Index] == Fill || FromMedium);
      }
    }
  }

  // The caller's bytes land in order: a failed write leaves a prefix of them
  // written and everything else as it was; the source buffer is never
  // changed. Only the request's own blocks are looked at (CheckTransfers).
  void CheckWrite(uint64_t BlockSize, uint64_t Offset, uint64_t Size, const uint8_t *Buffer, EFI_STATUS Status) {
    REQUIRE(SameBytes(Buffer, Sent_.data(), Size));
    std::vector<uint8_t> &Bytes = Device_.Bytes();
    size_t StoreBytes = Bytes.size();
    auto InStore = [&](Wide Position) { return Position < StoreBytes ? static_cast<size_t>(Position) : StoreBytes; };
    size_t BlocksFrom = InStore(Wide{Offset} / BlockSize * BlockSize);
    size_t BlocksTo = InStore((Wide{Offset} + Size + BlockSize - 1) / BlockSize * BlockSize);
    if (!EFI_ERROR(Status)) {
      if (Size != 0) {
        std::memcpy(Model_.data() + Offset, Sent_.data(), Size);
      }
      REQUIRE(SameBytes(Bytes.data() + BlocksFrom, Model_.data() + BlocksFrom, BlocksTo - BlocksFrom));
      return;
    }
    // Where the request meets the store; the prefix written ends at the first byte that is not the caller's.
    size_t From = InStore(Offset);
    size_t To = InStore(Wide{Offset} + Size);
    REQUIRE(SameBytes(Bytes.data() + BlocksFrom, Model_.data() + BlocksFrom, From - BlocksFrom));
    REQUIRE(SameBytes(Bytes.data() + To, Model_.data() + To, BlocksTo - To));
    size_t Written = From;
    if (To > From) {
      Written += CommonPrefix(Bytes.data() + From, Sent_.data() + (From - Offset), To - From);
    }
    REQUIRE(SameBytes(Bytes.data() + Written, Model_.data() + Written, To - Written));
    if (To != From) {
      std::memcpy(Model_.data() + From, Bytes.data() + From, To - From);
    }
  }

  using Wide = unsigned __int128;

  FuzzedDataProvider &Input_;
  uint32_t StoreBlockSize_;
  test_support::DiskIoRig &Rig_;
  substitute::SubstituteFirmware &Firmware_;
  substitute::RamBlockDevice &Device_;
  test_support::GuardedBuffer &Buffer_;
  std::vector<uint8_t> &Model_;
  std::vector<uint8_t> &Sent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  uint32_t StoreBlockSize = Input.PickValueInArray(kStoreBlockSizes);
  uint64_t StoreBlocks = Input.ConsumeIntegralInRange<uint64_t>(1, kMostStoreBlocks);
  // Made on the first input and kept: the firmware is never torn down.
  static Reused *Kept = new Reused;
  TransferRun Run(Input, *Kept, StoreBlockSize, StoreBlocks);
  for (int Request = 0; Request < kMostRequests && Input.remaining_bytes() > 0; ++Request) {
    Run.Request();
  }
  Run.Finish();
  return 0;
}
