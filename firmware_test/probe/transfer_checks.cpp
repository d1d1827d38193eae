#include "firmware_test/probe/transfer_checks.h"

#include "firmware_test/common/aligned_pool.h"
#include "firmware_test/probe/byte_helpers.h"
#include "firmware_test/common/console.h"
#include "firmware_test/probe/pattern.h"
#include "support/byte_compare.h"
#include "support/pool.h"
#include "support/service_tables.h"

namespace {

constexpr uint64_t kRandomTransfers = 320;
// The seed of the probe's choices; the host needs only the per-write seeds.
constexpr uint64_t kChoiceSeed = 0x0DD5EC7046A7E5EEull;
// Large enough for middles of well over 64 blocks (the driver's chunk).
constexpr uint64_t kMaxTransfer = 200 * DATA_DISK_BLOCK_SIZE;
// Bytes around the caller's buffer that a transfer must leave alone.
constexpr uint64_t kGuardBytes = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint64_t kMaxReportedFailures = 12;

// The disk as it should be: the host's pattern plus every write that landed.
uint8_t *gModel;
// Where the probe's buffers for ReadDisk/WriteDisk live; a transfer's buffer
// starts somewhere past kGuardBytes so that guards fit on both sides.
ALIGNED_POOL gCallerArea;
ALIGNED_POOL gBlockArea;

uint64_t gDiskIoCalls;
uint64_t gBytesRead;
uint64_t gBytesWritten;

uint64_t MinU64(uint64_t A, uint64_t B) { return A < B ? A : B; }

// Calls ReadDisk or WriteDisk and counts the call and the bytes it moved.
EFI_STATUS CallDiskIo(const DATA_DISK &Disk, bool Write, uint32_t MediaId, uint64_t Offset, uint64_t Length,
                      uint8_t *Buffer) {
  ++gDiskIoCalls;
  auto *Member = Write ? Disk.DiskIo->WriteDisk : Disk.DiskIo->ReadDisk;
  EFI_STATUS Status = Member(Disk.DiskIo, MediaId, Offset, Length, Buffer);
  if (!EFI_ERROR(Status)) {
    (Write ? gBytesWritten : gBytesRead) += Length;
  }
  return Status;
}

// ReadDisk and WriteDisk through CallDiskIo.
EFI_STATUS ReadDisk(const DATA_DISK &Disk, uint32_t MediaId, uint64_t Offset, uint64_t Length, uint8_t *Buffer) {
  return CallDiskIo(Disk, false, MediaId, Offset, Length, Buffer);
}

EFI_STATUS WriteDisk(const DATA_DISK &Disk, uint32_t MediaId, uint64_t Offset, uint64_t Length, uint8_t *Buffer) {
  return CallDiskIo(Disk, true, MediaId, Offset, Length, Buffer);
}

// Records a write that reached the disk, in the model and for the host.
void RecordWrite(uint64_t Offset, uint64_t Length, uint64_t Seed, const uint8_t *Data) {
  if (Length == 0) {
    return;
  }
  CopyBytes(gModel + Offset, Data, Length);
  Line Out;  // console_lines.WRITE
  Out.Text("write offset ").Hex(Offset).Text(" length ").Hex(Length).Text(" seed ").Hex(Seed).End();
}

// The whole blocks around [Offset, Offset + Length), one more on each side
// where the disk has them, read with ReadBlocks and compared with the model.
bool BlocksMatchModel(const DATA_DISK &Disk, uint64_t Offset, uint64_t Length) {
  uint64_t First = Offset / DATA_DISK_BLOCK_SIZE;
  First = First > 0 ? First - 1 : 0;
  uint64_t End = (Offset + Length + DATA_DISK_BLOCK_SIZE - 1) / DATA_DISK_BLOCK_SIZE + 1;
  End = MinU64(End, DATA_DISK_BLOCKS);
  uint64_t Bytes = (End - First) * DATA_DISK_BLOCK_SIZE;
  EFI_STATUS Status =
      Disk.BlockIo->ReadBlocks(Disk.BlockIo, Disk.BlockIo->Media->MediaId, First, Bytes, gBlockArea.Data);
  return !EFI_ERROR(Status) && CompareBytes(gBlockArea.Data, gModel + First * DATA_DISK_BLOCK_SIZE, Bytes) == 0;
}

struct TRANSFER {
  bool Write;
  uint64_t Offset;
  uint64_t Length;
  // Distance of the caller's buffer from a multiple of IoAlign.
  uint64_t Misalignment;
  uint64_t Seed;
};

struct TRANSFER_TALLY {
  uint64_t Reads;
  uint64_t Writes;
  uint64_t Misaligned;
  uint64_t ChunkedMiddles;
  uint64_t PartialBlocks;
  uint64_t LastBlock;
  uint64_t Failures;
};

// Picks a transfer: sizes from a few bytes to well over one bounce chunk,
// offsets anywhere past the signature with some at the very end, buffers on
// and off IoAlign.
TRANSFER ChooseTransfer(SplitMix64 &Choice, uint32_t IoAlign) {
  TRANSFER Transfer{};
  uint64_t Kind = Choice.Next() % 8;
  uint64_t Random = Choice.Next();
  bool BlockAligned = false;
  switch (Kind) {
    case 0:
      Transfer.Length = Random % 17;
      break;
    case 1:
    case 2:
      Transfer.Length = 1 + Random % (DATA_DISK_BLOCK_SIZE - 1);
      break;
    case 3:
    case 4:
      Transfer.Length = 1 + Random % (8 * DATA_DISK_BLOCK_SIZE);
      break;
    case 5:
      Transfer.Length = DATA_DISK_BLOCK_SIZE * (1 + Random % 8);
      BlockAligned = true;
      break;
    case 6:
      Transfer.Length = 64 * DATA_DISK_BLOCK_SIZE + Random % (kMaxTransfer - 64 * DATA_DISK_BLOCK_SIZE);
      break;
    default:
      Transfer.Length = DATA_DISK_BLOCK_SIZE * (65 + Random % 130);
      BlockAligned = true;
      break;
  }
  uint64_t Room = DATA_DISK_BYTES - DATA_DISK_RESERVED_BYTES - Transfer.Length;
  Random = Choice.Next();
  if (Random % 8 == 0) {
    // Up against the end of the disk: the last block is in the transfer.
    Transfer.Offset = DATA_DISK_BYTES - Transfer.Length - (Random % 2 == 0 ? 0 : (Random >> 8) % 300);
  } else {
    Transfer.Offset = DATA_DISK_RESERVED_BYTES + (Random >> 8) % (Room + 1);
  }
  if (BlockAligned) {
    Transfer.Offset -= Transfer.Offset % DATA_DISK_BLOCK_SIZE;
    if (Transfer.Offset < DATA_DISK_BLOCK_SIZE) {
      Transfer.Offset = DATA_DISK_BLOCK_SIZE;
    }
  }
  Random = Choice.Next();
  if (Random % 3 != 0 && IoAlign > 1) {
    Transfer.Misalignment = 1 + (Random >> 8) % (IoAlign - 1);
  }
  Transfer.Write = (Choice.Next() & 1) != 0;
  Transfer.Seed = Choice.Next();
  return Transfer;
}

// Counts what kind of transfer this is, for the summary line.
void Tally(TRANSFER_TALLY *Counts, const TRANSFER &Transfer) {
  (Transfer.Write ? Counts->Writes : Counts->Reads)++;
  if (Transfer.Misalignment != 0) {
    ++Counts->Misaligned;
    // A misaligned middle of more than 64 blocks goes through several chunks.
    if (Transfer.Length > 65 * DATA_DISK_BLOCK_SIZE) {
      ++Counts->ChunkedMiddles;
    }
  }
  if (Transfer.Offset % DATA_DISK_BLOCK_SIZE != 0 || (Transfer.Offset + Transfer.Length) % DATA_DISK_BLOCK_SIZE != 0) {
    ++Counts->PartialBlocks;
  }
  if (Transfer.Offset + Transfer.Length > DATA_DISK_BYTES - DATA_DISK_BLOCK_SIZE) {
    ++Counts->LastBlock;
  }
}

// Runs one transfer and checks it; true when everything agreed.
bool RunTransfer(const DATA_DISK &Disk, const TRANSFER &Transfer, EFI_STATUS *Status) {
  uint32_t MediaId = Disk.BlockIo->Media->MediaId;
  uint32_t IoAlign = Disk.BlockIo->Media->IoAlign;
  uint64_t Start = (IoAlign > kGuardBytes ? IoAlign : kGuardBytes) + Transfer.Misalignment;
  uint8_t *Buffer = gCallerArea.Data + Start;
  FillBytes(Buffer - kGuardBytes, Transfer.Length + 2 * kGuardBytes, kGuardByte);
  bool Agreed;
  if (Transfer.Write) {
    FillFromSeed(Buffer, Transfer.Length, Transfer.Seed);
    *Status = WriteDisk(Disk, MediaId, Transfer.Offset, Transfer.Length, Buffer);
    if (!EFI_ERROR(*Status)) {
      RecordWrite(Transfer.Offset, Transfer.Length, Transfer.Seed, Buffer);
    }
    Agreed = !EFI_ERROR(*Status) && BlocksMatchModel(Disk, Transfer.Offset, Transfer.Length);
  } else {
    *Status = ReadDisk(Disk, MediaId, Transfer.Offset, Transfer.Length, Buffer);
    Agreed = !EFI_ERROR(*Status) && CompareBytes(Buffer, gModel + Transfer.Offset, Transfer.Length) == 0 &&
             BlocksMatchModel(Disk, Transfer.Offset, Transfer.Length);
  }
  return Agreed && AllBytesAre(Buffer - kGuardBytes, kGuardBytes, kGuardByte) &&
         AllBytesAre(Buffer + Transfer.Length, kGuardBytes, kGuardByte);
}

// One detail line for a transfer that disagreed.
void ReportTransfer(uint64_t Number, const TRANSFER &Transfer, EFI_STATUS Status) {
  Line Out;
  Out.Text("     transfer ")
      .Decimal(Number)
      .Text(Transfer.Write ? ": WriteDisk offset " : ": ReadDisk offset ")
      .Hex(Transfer.Offset)
      .Text(" length ")
      .Hex(Transfer.Length)
      .Text(" buffer misaligned by ")
      .Decimal(Transfer.Misalignment)
      .Text(" status ")
      .Status(Status)
      .End();
}

}  // namespace

// The model and the buffers; the disk must start as the host wrote it.
bool PrepareTransferChecks(const DATA_DISK &Disk) {
  uint32_t IoAlign = Disk.BlockIo->Media->IoAlign;
  gModel = static_cast<uint8_t *>(AllocateBootPool(DATA_DISK_BYTES));
  bool Ready = gModel != nullptr &&
               AllocateAlignedPool(kMaxTransfer + 2 * (IoAlign + kGuardBytes), IoAlign, &gCallerArea) &&
               AllocateAlignedPool(kMaxTransfer + 3 * DATA_DISK_BLOCK_SIZE, IoAlign, &gBlockArea);
  if (Ready) {
    for (uint64_t Offset = 0; Offset < DATA_DISK_BYTES; ++Offset) {
      gModel[Offset] = DataDiskInitialByte(Offset);
    }
  }
  bool Same = true;
  for (uint64_t Offset = 0; Ready && Same && Offset < DATA_DISK_BYTES; Offset += kMaxTransfer) {
    Same = BlocksMatchModel(Disk, Offset, MinU64(kMaxTransfer, DATA_DISK_BYTES - Offset));
  }
  Line Out;
  Check(Out, Ready && Same)
      .Text("the data disk holds the host's pattern (ReadBlocks of all ")
      .Decimal(DATA_DISK_BLOCKS)
      .Text(" blocks); IoAlign ")
      .Decimal(IoAlign)
      .End();
  return Ready && Same;
}

// A few hundred transfers from the probe's seeded choices.
void RunRandomTransferChecks(const DATA_DISK &Disk) {
  SplitMix64 Choice(kChoiceSeed);
  TRANSFER_TALLY Counts{};
  for (uint64_t Number = 1; Number <= kRandomTransfers; ++Number) {
    TRANSFER Transfer = ChooseTransfer(Choice, Disk.BlockIo->Media->IoAlign);
    Tally(&Counts, Transfer);
    EFI_STATUS Status;
    if (!RunTransfer(Disk, Transfer, &Status)) {
      if (++Counts.Failures <= kMaxReportedFailures) {
        ReportTransfer(Number, Transfer, Status);
      }
    }
  }
  Line Out;
  Check(Out, Counts.Failures == 0)
      .Text("random transfers agree with ReadBlocks and the model: ")
      .Decimal(Counts.Reads)
      .Text(" reads, ")
      .Decimal(Counts.Writes)
      .Text(" writes, ")
      .Decimal(Counts.Misaligned)
      .Text(" off IoAlign, ")
      .Decimal(Counts.ChunkedMiddles)
      .Text(" multi-chunk, ")
      .Decimal(Counts.PartialBlocks)
      .Text(" with heads or tails, ")
      .Decimal(Counts.LastBlock)
      .Text(" in the last block; ")
      .Decimal(Counts.Failures)
      .Text(" disagreed")
      .End();
}

// The end of the disk, a wrong MediaId and empty transfers.
void RunTransferEdgeChecks(const DATA_DISK &Disk) {
  uint32_t MediaId = Disk.BlockIo->Media->MediaId;
  uint8_t *Buffer = gCallerArea.Data + kGuardBytes + 3;
  Line Out;

  EFI_STATUS Status = ReadDisk(Disk, MediaId, DATA_DISK_BYTES - 700, 700, Buffer);
  Check(Out, Status == EFI_SUCCESS && CompareBytes(Buffer, gModel + DATA_DISK_BYTES - 700, 700) == 0)
      .Text("ReadDisk of 700 bytes ending exactly at the end of the disk: status ")
      .Status(Status)
      .End();

  FillBytes(Buffer, 701, kGuardByte);
  Status = ReadDisk(Disk, MediaId, DATA_DISK_BYTES - 700, 701, Buffer);
  Check(Out, Status == EFI_INVALID_PARAMETER && AllBytesAre(Buffer, 701, kGuardByte))
      .Text("ReadDisk one byte past the end: status ")
      .Status(Status)
      .Text(", buffer untouched")
      .End();

  Status = ReadDisk(Disk, MediaId, DATA_DISK_BYTES + 512, 1, Buffer);
  Check(Out, Status == EFI_INVALID_PARAMETER).Text("ReadDisk starting past the end: status ").Status(Status).End();

  Status = ReadDisk(Disk, MediaId, DATA_DISK_BYTES, 0, Buffer);
  Check(Out, Status == EFI_SUCCESS).Text("ReadDisk of 0 bytes at the end: status ").Status(Status).End();

  Status = ReadDisk(Disk, MediaId + 1, 1000, 10, Buffer);
  Check(Out, Status == EFI_MEDIA_CHANGED).Text("ReadDisk with a wrong MediaId: status ").Status(Status).End();

  FillFromSeed(Buffer, 3000, 0x5EED0001);
  Status = WriteDisk(Disk, MediaId + 1, 5000, 3000, Buffer);
  Check(Out, Status == EFI_MEDIA_CHANGED && BlocksMatchModel(Disk, 5000, 3000))
      .Text("WriteDisk with a wrong MediaId: status ")
      .Status(Status)
      .Text(", disk unchanged")
      .End();

  Status = WriteDisk(Disk, MediaId, 9000, 0, Buffer);
  Check(Out, Status == EFI_SUCCESS && BlocksMatchModel(Disk, 9000, 1))
      .Text("WriteDisk of 0 bytes inside a block: status ")
      .Status(Status)
      .Text(", block unchanged")
      .End();

  uint64_t Seed = 0x5EED0002;
  FillFromSeed(Buffer, 1500, Seed);
  Status = WriteDisk(Disk, MediaId, DATA_DISK_BYTES - 1500, 1500, Buffer);
  if (Status == EFI_SUCCESS) {
    RecordWrite(DATA_DISK_BYTES - 1500, 1500, Seed, Buffer);
  }
  Check(Out, Status == EFI_SUCCESS && BlocksMatchModel(Disk, DATA_DISK_BYTES - 1500, 1500))
      .Text("WriteDisk of 1500 bytes ending exactly at the end: status ")
      .Status(Status)
      .End();

  // No range test on writes: the head block is rewritten, then the device
  // refuses the read of the block past the end, and that status comes back.
  Seed = 0x5EED0003;
  FillFromSeed(Buffer, 101, Seed);
  Status = WriteDisk(Disk, MediaId, DATA_DISK_BYTES - 100, 101, Buffer);
  if (EFI_ERROR(Status)) {
    RecordWrite(DATA_DISK_BYTES - 100, 100, Seed, Buffer);
  }
  Check(Out, EFI_ERROR(Status) && BlocksMatchModel(Disk, DATA_DISK_BYTES - 100, 100))
      .Text("WriteDisk one byte past the end: device status ")
      .Status(Status)
      .Text(", the last block's 100 bytes written, nothing else")
      .End();
}

// One ReadDisk compared with the model.
bool ReadMatchesModel(const DATA_DISK &Disk, uint64_t Offset, uint64_t Length) {
  uint8_t *Buffer = gCallerArea.Data + kGuardBytes + 1;
  EFI_STATUS Status = ReadDisk(Disk, Disk.BlockIo->Media->MediaId, Offset, Length, Buffer);
  return Status == EFI_SUCCESS && CompareBytes(Buffer, gModel + Offset, Length) == 0;
}

// What the transfers moved, for the readable transcript (console_lines.FACT).
void PrintTransferFacts() {
  Line Out;
  Out.Text("fact disk-io-calls ").Decimal(gDiskIoCalls).End();
  Out.Text("fact bytes-read ").Decimal(gBytesRead).End();
  Out.Text("fact bytes-written ").Decimal(gBytesWritten).End();
}
