/*
 * Keeps two fixed tables of taps. Block taps are appended, up to 32, and are cleared only by
 * UntapAll. Disk taps fill up to 16 slots, and a slot with a null interface counts as free. Each
 * wrapper finds its entry through the This pointer, calls the saved original, and times the call.
 * gActiveDiskTap joins the two kinds: while a tapped ReadDisk runs, each ReadBlocks it causes is
 * also charged to that tap's device counts. Only a ReadBlocks made while no ReadDisk is running
 * can count as a boot-record read.
 */
#include "firmware_test/client/taps.h"

#include "firmware_test/client/cycle_counter.h"

namespace {

using READ_BLOCKS = decltype(EFI_BLOCK_IO_PROTOCOL::ReadBlocks);
using READ_DISK = decltype(PEER_DISK_IO_PROTOCOL::ReadDisk);

constexpr uint32_t kMaxBlockTaps = 32;
constexpr uint32_t kMaxDiskTaps = 16;
// A read counts as a boot-record read only when both its LBA and its size match exactly.
constexpr EFI_LBA kBootRecordLba = 17;
constexpr UINTN kBootRecordBytes = 2048;

// Original is the ReadBlocks that was in the interface at tap time; UntapAll puts it back.
struct BLOCK_TAP {
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  READ_BLOCKS Original;
  DEVICE_COUNTS Counts;
  BOOT_RECORD_READS BootRecord;
};

// Media supplies the block size and IoAlign used to classify each call; a null DiskIo marks a free
// slot.
struct DISK_TAP {
  PEER_DISK_IO_PROTOCOL *DiskIo;
  READ_DISK Original;
  const EFI_BLOCK_IO_MEDIA *Media;
  DISK_COUNTS Counts;
};

BLOCK_TAP gBlockTaps[kMaxBlockTaps];
uint32_t gBlockTapCount;
DISK_TAP gDiskTaps[kMaxDiskTaps];
// The tapped ReadDisk that is running, whose device requests are charged to it.
DISK_TAP *gActiveDiskTap;

BLOCK_TAP *FindBlockTap(const EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  for (uint32_t Index = 0; Index < gBlockTapCount; ++Index) {
    if (gBlockTaps[Index].BlockIo == BlockIo) {
      return &gBlockTaps[Index];
    }
  }
  return nullptr;
}

// The tap of DiskIo; with null, a free entry.
DISK_TAP *FindDiskTap(const PEER_DISK_IO_PROTOCOL *DiskIo) {
  // Free slots hold a null DiskIo, so a null argument returns the first free slot.
  for (DISK_TAP &Tap : gDiskTaps) {
    if (Tap.DiskIo == DiskIo) {
      return &Tap;
    }
  }
  return nullptr;
}

void Add(DEVICE_COUNTS *Counts, UINTN Bytes, uint64_t Cycles) {
  ++Counts->Requests;
  Counts->Bytes += Bytes;
  Counts->Cycles += Cycles;
}

EFI_STATUS EFIAPI TappedReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba, UINTN BufferSize,
                                   void *Buffer) {
  // The wrapper is put into an interface only after its entry is stored, so this lookup finds that
  // entry.
  BLOCK_TAP *Tap = FindBlockTap(This);
  uint64_t Start = ReadCycleCounter();
  EFI_STATUS Status = Tap->Original(This, MediaId, Lba, BufferSize, Buffer);
  uint64_t Spent = ReadCycleCounter() - Start;
  Add(&Tap->Counts, BufferSize, Spent);
  if (gActiveDiskTap != nullptr) {
    Add(&gActiveDiskTap->Counts.Device, BufferSize, Spent);
  } else if (Lba == kBootRecordLba && BufferSize == kBootRecordBytes) {
    uint32_t IoAlign = This->Media->IoAlign;
    ++Tap->BootRecord.Count;
    Tap->BootRecord.LastStatus = Status;
    // Example: with IoAlign 4096 and a buffer ending in 0x1040, the misalignment is 64; an IoAlign
    // of 0 or 1 sets no requirement and always gives 0.
    Tap->BootRecord.LastMisalignment = IoAlign > 1 ? reinterpret_cast<uint64_t>(Buffer) % IoAlign : 0;
  }
  return Status;
}

EFI_STATUS EFIAPI TappedReadDisk(PEER_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                                 void *Buffer) {
  DISK_TAP *Tap = FindDiskTap(This);
  // The outer tap is saved and then restored, so if one tapped ReadDisk calls another, device
  // requests go to the innermost tap, and the outer tap is active again afterwards.
  DISK_TAP *Outer = gActiveDiskTap;
  gActiveDiskTap = Tap;
  uint64_t Start = ReadCycleCounter();
  EFI_STATUS Status = Tap->Original(This, MediaId, Offset, BufferSize, Buffer);
  uint64_t Spent = ReadCycleCounter() - Start;
  gActiveDiskTap = Outer;

  DISK_COUNTS &Counts = Tap->Counts;
  uint32_t BlockSize = Tap->Media->BlockSize;
  uint32_t IoAlign = Tap->Media->IoAlign;
  ++Counts.Calls;
  Counts.Bytes += BufferSize;
  Counts.Cycles += Spent;
  // Example: with 512-byte blocks, offset 100 and size 412 start inside a block and count as
  // partial; offset 512 and size 1024 do not.
  if (Offset % BlockSize != 0 || (Offset + BufferSize) % BlockSize != 0) {
    ++Counts.PartialCalls;
  }
  if (IoAlign > 1 && reinterpret_cast<uint64_t>(Buffer) % IoAlign != 0) {
    ++Counts.MisalignedCalls;
  }
  return Status;
}

}  // namespace

// A repeated tap returns true and keeps the existing counts, unlike TapDiskIo, which restarts
// them.
bool TapBlockIo(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  if (FindBlockTap(BlockIo) != nullptr) {
    return true;
  }
  if (gBlockTapCount == kMaxBlockTaps) {
    return false;
  }
  gBlockTaps[gBlockTapCount++] = BLOCK_TAP{BlockIo, BlockIo->ReadBlocks, {}, {}};
  BlockIo->ReadBlocks = TappedReadBlocks;
  return true;
}

bool TapDiskIo(PEER_DISK_IO_PROTOCOL *DiskIo, const EFI_BLOCK_IO_MEDIA *Media) {
  if (DiskIo == nullptr) {
    return false;
  }
  DISK_TAP *Tap = FindDiskTap(DiskIo);
  if (Tap == nullptr) {
    Tap = FindDiskTap(nullptr);
  }
  if (Tap == nullptr) {
    return false;
  }
  // Tapped already: keep the original. Otherwise this may be a fresh
  // interface at the address of one that went away.
  READ_DISK Original = DiskIo->ReadDisk == TappedReadDisk ? Tap->Original : DiskIo->ReadDisk;
  *Tap = DISK_TAP{DiskIo, Original, Media, {}};
  // The slot is overwritten even when it is reused, so the counts restart at zero.
  DiskIo->ReadDisk = TappedReadDisk;
  return true;
}

void UntapDiskIo(PEER_DISK_IO_PROTOCOL *DiskIo) {
  DISK_TAP *Tap = DiskIo != nullptr ? FindDiskTap(DiskIo) : nullptr;
  if (Tap == nullptr) {
    return;
  }
  // The original is put back only if the wrapper is still installed; if something else replaced
  // it, that function is left in place. Clearing the slot afterwards frees it for reuse.
  if (DiskIo->ReadDisk == TappedReadDisk) {
    DiskIo->ReadDisk = Tap->Original;
  }
  *Tap = DISK_TAP{};
}

void UntapAll() {
  // Disk taps are removed first, then block taps. Entries past a zeroed count become unreachable,
  // though they are not erased.
  for (DISK_TAP &Tap : gDiskTaps) {
    if (Tap.DiskIo != nullptr) {
      UntapDiskIo(Tap.DiskIo);
    }
  }
  for (uint32_t Index = 0; Index < gBlockTapCount; ++Index) {
    BLOCK_TAP &Tap = gBlockTaps[Index];
    if (Tap.BlockIo->ReadBlocks == TappedReadBlocks) {
      Tap.BlockIo->ReadBlocks = Tap.Original;
    }
  }
  gBlockTapCount = 0;
}

// A snapshot is returned by value; callers take one before and one after, then subtract.
DEVICE_COUNTS DeviceCountsOf(const EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  const BLOCK_TAP *Tap = FindBlockTap(BlockIo);
  return Tap != nullptr ? Tap->Counts : DEVICE_COUNTS{};
}

DISK_COUNTS DiskCountsOf(const PEER_DISK_IO_PROTOCOL *DiskIo) {
  const DISK_TAP *Tap = DiskIo != nullptr ? FindDiskTap(DiskIo) : nullptr;
  return Tap != nullptr ? Tap->Counts : DISK_COUNTS{};
}

BOOT_RECORD_READS BootRecordReadsOf(const EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  const BLOCK_TAP *Tap = FindBlockTap(BlockIo);
  return Tap != nullptr ? Tap->BootRecord : BOOT_RECORD_READS{};
}

// The subtraction is unsigned, so Later must come after Earlier from the same tap with no restart
// in between, or the result wraps around.
DEVICE_COUNTS operator-(const DEVICE_COUNTS &Later, const DEVICE_COUNTS &Earlier) {
  return DEVICE_COUNTS{Later.Requests - Earlier.Requests, Later.Bytes - Earlier.Bytes, Later.Cycles - Earlier.Cycles};
}

DISK_COUNTS operator-(const DISK_COUNTS &Later, const DISK_COUNTS &Earlier) {
  return DISK_COUNTS{Later.Calls - Earlier.Calls,
                     Later.Bytes - Earlier.Bytes,
                     Later.PartialCalls - Earlier.PartialCalls,
                     Later.MisalignedCalls - Earlier.MisalignedCalls,
                     Later.Cycles - Earlier.Cycles,
                     Later.Device - Earlier.Device};
}
