#include "firmware_test/client/measurements.h"

#include "firmware_test/client/client_protocols.h"
#include "firmware_test/client/cycle_counter.h"
#include "firmware_test/client/taps.h"
#include "firmware_test/client/volume_reader.h"
#include "firmware_test/common/aligned_pool.h"
#include "firmware_test/common/console.h"
#include "firmware_test/common/handle_lookup.h"
#include "firmware_test/common/peer_protocols.h"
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
constexpr uint32_t kRawKinds = kClientRead;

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

// One round over the first 32 MiB of the medium in 128 KiB requests: each
// request is made by all three raw kinds in turn, the order rotating, so
// that a busy moment of the host falls on all of them alike.
bool TimeRawRound(const TARGET &Target, uint8_t *Aligned, SAMPLE Samples[kRawKinds]) {
  uint32_t MediaId = Target.BlockIo->Media->MediaId;
  uint64_t BlockSize = Target.BlockIo->Media->BlockSize;
  bool AllRead = true;
  for (uint64_t Offset = 0; Offset < kMeasuredBytes; Offset += kRequestBytes) {
    for (uint32_t Step = 0; Step < kRawKinds; ++Step) {
      auto Kind = static_cast<KIND>((Offset / kRequestBytes + Step) % kRawKinds);
      uint8_t *Buffer = Kind == kReadDiskMisaligned ? Aligned + kClientBufferOffset : Aligned;
      DEVICE_COUNTS DeviceBefore = DeviceCountsOf(Target.BlockIo);
      uint64_t Start = ReadCycleCounter();
      EFI_STATUS Status =
          Kind == kReadBlocks
              ? Target.BlockIo->ReadBlocks(Target.BlockIo, MediaId, Offset / BlockSize, kRequestBytes, Buffer)
              : Target.DiskIo->ReadDisk(Target.DiskIo, MediaId, Offset, kRequestBytes, Buffer);
      Samples[Kind].Cycles += ReadCycleCounter() - Start;
      DEVICE_COUNTS Used = DeviceCountsOf(Target.BlockIo) - DeviceBefore;
      Samples[Kind].Device.Requests += Used.Requests;
      AllRead = AllRead && !EFI_ERROR(Status);
    }
  }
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

  SAMPLE Samples[kRounds][kKinds] = {};
  bool AllRead = Ready;
  for (uint32_t Round = 0; Round < kRounds && AllRead; ++Round) {
    // The client's read and the raw round alternate in their order too.
    bool ClientFirst = Round % 2 == 0;
    AllRead = (!ClientFirst || TimeClientRead(Target, &Samples[Round][kClientRead])) &&
              TimeRawRound(Target, Area.Data, Samples[Round]) &&
              (ClientFirst || TimeClientRead(Target, &Samples[Round][kClientRead]));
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

  // Per kind: the median cycles of a round, and the median over the rounds
  // of its ratio to ReadBlocks in the same round.
  for (uint32_t Kind = 0; Kind < kKinds; ++Kind) {
    uint64_t Cycles[kRounds];
    uint64_t Ratios[kRounds];
    for (uint32_t Round = 0; Round < kRounds; ++Round) {
      Cycles[Round] = Samples[Round][Kind].Cycles;
      Ratios[Round] = Samples[Round][Kind].Cycles * 100 / Samples[Round][kReadBlocks].Cycles;
    }
    const SAMPLE &Last = Samples[kRounds - 1][Kind];
    // console_lines.MEASURE
    Out.Text("measure ").Text(kKindNames[Kind]).Text(" median-cycles ").Decimal(Median(Cycles, kRounds));
    Out.Text(" device-requests ").Decimal(Last.Device.Requests);
    if (Kind == kClientRead) {
      Out.Text(" readdisk-calls ").Decimal(Last.Disk.Calls);
      Out.Text(" off-ioalign-calls ").Decimal(Last.Disk.MisalignedCalls);
    } else {
      Out.Text(" vs-readblocks ");
      Hundredths(Out, Median(Ratios, kRounds));
    }
    Out.End();
  }
  uint64_t Shares[kRounds];
  for (uint32_t Round = 0; Round < kRounds; ++Round) {
    Shares[Round] = Samples[Round][kClientRead].ShareBasisPoints;
  }
  Out.Text("measure sectorgate-share-of-client-read percent ");
  Hundredths(Out, Median(Shares, kRounds)).End();
}
