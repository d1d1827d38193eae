#include "firmware_test/client/measurements.h"

#include "firmware_test/client/client_protocols.h"
#include "firmware_test/client/cycle_counter.h"
#include "firmware_test/client/taps.h"
#include "firmware_test/client/volume_reader.h"
#include "firmware_test/probe/aligned_pool.h"
#include "firmware_test/probe/console.h"
#include "firmware_test/probe/handle_lookup.h"
#include "firmware_test/probe/peer_protocols.h"
#include "support/efi/block_io.h"
#include "support/service_tables.h"

namespace {

constexpr uint64_t kMeasuredBytes = 32ull * 1024 * 1024;
constexpr uint64_t kRequestBytes = 128 * 1024;
// The client drivers' buffers are 64-byte aligned, and U-Boot's pool too.
constexpr uint64_t kClientBufferOffset = 64;
constexpr uint32_t kRounds = 5;
constexpr const CHAR16 *kStreamPath = u"\\stream.bin";

enum KIND : uint32_t { kReadBlocks, kReadDiskAligned, kReadDiskMisaligned, kClientRead, kKinds };

const char *const kKindNames[kKinds] = {"readblocks", "readdisk-aligned", "readdisk-64-aligned", "client-read"};

struct SAMPLE {
  uint64_t Cycles;
  DEVICE_COUNTS Device;
  DISK_COUNTS Disk;
  // Client reads: sectorgate's own cycles in ten-thousandths of the whole.
  uint64_t ShareBasisPoints;
};

struct TARGET {
  EFI_HANDLE Handle;
  CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  PEER_DISK_IO_PROTOCOL *DiskIo;
};

// The first volume besides the boot volume whose root holds stream.bin.
bool FindTarget(EFI_HANDLE BootDevice, TARGET *Target) {
  HANDLE_LIST Volumes = HandlesWith(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL::Guid);
  bool Found = false;
  for (UINTN Index = 0; Index < Volumes.Count && !Found; ++Index) {
    EFI_HANDLE Handle = Volumes.Handles[Index];
    auto *FileSystem = ProtocolOn<CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL>(Handle);
    uint64_t Bytes = 0;
    if (Handle == BootDevice || FileSystem == nullptr || !ReadWholeFile(FileSystem, kStreamPath, &Bytes) ||
        Bytes != kMeasuredBytes) {
      continue;
    }
    *Target = TARGET{Handle, FileSystem, ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle),
                     ProtocolOn<PEER_DISK_IO_PROTOCOL>(Handle)};
    Found = Target->BlockIo != nullptr && Target->DiskIo != nullptr;
  }
  FreeHandles(&Volumes);
  return Found;
}

// One pass of 128 KiB requests over the first 32 MiB of the medium.
bool TimeRawReads(const TARGET &Target, KIND Kind, uint8_t *Buffer, SAMPLE *Sample) {
  uint32_t MediaId = Target.BlockIo->Media->MediaId;
  uint64_t BlockSize = Target.BlockIo->Media->BlockSize;
  bool AllRead = true;
  DEVICE_COUNTS DeviceBefore = DeviceCountsOf(Target.BlockIo);
  uint64_t Start = ReadCycleCounter();
  for (uint64_t Offset = 0; Offset < kMeasuredBytes; Offset += kRequestBytes) {
    EFI_STATUS Status =
        Kind == kReadBlocks
            ? Target.BlockIo->ReadBlocks(Target.BlockIo, MediaId, Offset / BlockSize, kRequestBytes, Buffer)
            : Target.DiskIo->ReadDisk(Target.DiskIo, MediaId, Offset, kRequestBytes, Buffer);
    AllRead = AllRead && !EFI_ERROR(Status);
  }
  Sample->Cycles = ReadCycleCounter() - Start;
  Sample->Device = DeviceCountsOf(Target.BlockIo) - DeviceBefore;
  return AllRead;
}

// The client driver reads stream.bin whole; ReadDisk is tapped throughout.
bool TimeClientRead(const TARGET &Target, SAMPLE *Sample) {
  DISK_COUNTS DiskBefore = DiskCountsOf(Target.DiskIo);
  uint64_t Bytes = 0;
  uint64_t Start = ReadCycleCounter();
  bool Read = ReadWholeFile(Target.FileSystem, kStreamPath, &Bytes);
  Sample->Cycles = ReadCycleCounter() - Start;
  Sample->Disk = DiskCountsOf(Target.DiskIo) - DiskBefore;
  Sample->Device = Sample->Disk.Device;
  uint64_t Own = Sample->Disk.Cycles - Sample->Disk.Device.Cycles;
  Sample->ShareBasisPoints = Sample->Cycles != 0 ? Own * 10000 / Sample->Cycles : 0;
  return Read && Bytes == kMeasuredBytes;
}

// The middle of a few values (sorts them in place).
uint64_t Median(uint64_t *Values, uint32_t Count) {
  for (uint32_t Index = 1; Index < Count; ++Index) {
    for (uint32_t Slot = Index; Slot > 0 && Values[Slot - 1] > Values[Slot]; --Slot) {
      uint64_t Swap = Values[Slot];
      Values[Slot] = Values[Slot - 1];
      Values[Slot - 1] = Swap;
    }
  }
  return Values[Count / 2];
}

// Value / 100 with two decimals.
Line &Hundredths(Line &Out, uint64_t Value) {
  Out.Decimal(Value / 100).Text(".");
  if (Value % 100 < 10) {
    Out.Text("0");
  }
  return Out.Decimal(Value % 100);
}

}  // namespace

void RunMeasurements(EFI_HANDLE BootDevice) {
  TARGET Target{};
  Line Out;
  bool Found = FindTarget(BootDevice, &Target);
  Check(Out, Found).Text("a volume holds stream.bin of 32 MiB for the timed reads").End();
  if (!Found) {
    return;
  }
  uint32_t IoAlign = Target.BlockIo->Media->IoAlign;
  ALIGNED_POOL Area;
  bool Ready = AllocateAlignedPool(kRequestBytes + kClientBufferOffset, IoAlign, &Area) && TapBlockIo(Target.BlockIo) &&
               TapDiskIo(Target.DiskIo, Target.BlockIo->Media);

  SAMPLE Samples[kKinds][kRounds] = {};
  bool AllRead = Ready;
  for (uint32_t Round = 0; Round < kRounds && AllRead; ++Round) {
    for (uint32_t Step = 0; Step < kKinds; ++Step) {
      auto Kind = static_cast<KIND>((Round + Step) % kKinds);
      SAMPLE *Sample = &Samples[Kind][Round];
      AllRead = AllRead && (Kind == kClientRead ? TimeClientRead(Target, Sample)
                                                : TimeRawReads(Target, Kind,
                                                               Kind == kReadDiskMisaligned
                                                                   ? Area.Data + kClientBufferOffset
                                                                   : Area.Data,
                                                               Sample));
    }
  }
  UntapDiskIo(Target.DiskIo);
  FreeAlignedPool(&Area);
  Check(Out, AllRead)
      .Text("timed reads: ")
      .Decimal(kRounds)
      .Text(" rounds of 32 MiB each by ReadBlocks, ReadDisk aligned, ReadDisk 64-aligned and the client, IoAlign ")
      .Decimal(IoAlign)
      .End();
  if (!AllRead) {
    return;
  }

  uint64_t Medians[kKinds];
  for (uint32_t Kind = 0; Kind < kKinds; ++Kind) {
    uint64_t Values[kRounds];
    for (uint32_t Round = 0; Round < kRounds; ++Round) {
      Values[Round] = Samples[Kind][Round].Cycles;
    }
    Medians[Kind] = Median(Values, kRounds);
    const SAMPLE &Last = Samples[Kind][kRounds - 1];
    Out.Text("measure ").Text(kKindNames[Kind]).Text(" median-cycles ").Decimal(Medians[Kind]);
    Out.Text(" device-requests ").Decimal(Last.Device.Requests);
    if (Kind == kClientRead) {
      Out.Text(" readdisk-calls ").Decimal(Last.Disk.Calls);
      Out.Text(" off-ioalign-calls ").Decimal(Last.Disk.MisalignedCalls);
    } else {
      Out.Text(" vs-readblocks ");
      Hundredths(Out, Medians[Kind] * 100 / Medians[kReadBlocks]);
    }
    Out.End();
  }
  uint64_t Shares[kRounds];
  for (uint32_t Round = 0; Round < kRounds; ++Round) {
    Shares[Round] = Samples[kClientRead][Round].ShareBasisPoints;
  }
  Out.Text("measure sectorgate-share-of-client-read percent ");
  Hundredths(Out, Median(Shares, kRounds)).End();
}
