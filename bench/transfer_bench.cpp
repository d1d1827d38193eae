// ReadDisk and WriteDisk against the Block I/O transfers they are made of,
// on the substitute firmware's RAM device with 512-byte blocks.
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "bench/side_by_side.h"
#include "sectorgate/disk_io_device.h"
#include "sectorgate/transfer.h"
#include "support/service_tables.h"
#include "test_support/disk_io_rig.h"

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint64_t kDeviceBlocks = 16384;  // 8 MiB
constexpr UINTN kLargeBytes = 4u << 20;
constexpr EFI_LBA kLargeLba = 1000;
constexpr UINTN kSmallBytes = 16;
constexpr int kSmallCallsPerSample = 500;
// Pairs per figure: enough that the median holds still on a busy two-core machine.
constexpr int kLargePairs = 301;
constexpr int kSmallPairs = 301;

[[maybe_unused]] const bool kDeclared =
    bench::DeclareFigure("aligned_read_throughput_ratio", bench::Bound::AtLeast, 0.95) &&
    bench::DeclareFigure("aligned_write_throughput_ratio", bench::Bound::AtLeast, 0.95) &&
    bench::DeclareFigure("misaligned_read_vs_bare_bounce_ratio", bench::Bound::AtLeast, 0.95) &&
    bench::DeclareFigure("misaligned_read_throughput_ratio", bench::Bound::Information, 0) &&
    bench::DeclareFigure("small_read_cost_multiple", bench::Bound::AtMost, 1.15);

struct FreeDeleter {
  void operator()(uint8_t *Block) const { std::free(Block); }
};

// A started controller as ReadDisk and WriteDisk see it (test_support's
// Disk I/O rig, its call log off) and a page-aligned caller buffer.
class TransferRig {
 public:
  explicit TransferRig(uint32_t IoAlign)
      : Rig_(kBlockSize, kDeviceBlocks, IoAlign),
        Buffer_(static_cast<uint8_t *>(std::aligned_alloc(4096, kLargeBytes + 4096))) {
    Rig_.Firmware.SetCallLogging(false);
    for (size_t Index = 0; Index < Rig_.Device.Bytes().size(); ++Index) {
      Rig_.Device.Bytes()[Index] = static_cast<uint8_t>(Index * 7);
    }
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return Rig_.Device.BlockIo(); }
  EFI_DISK_IO_PROTOCOL *DiskIo() { return Rig_.DiskIo(); }
  uint32_t MediaId() { return Rig_.MediaId(); }
  uint8_t *Buffer() { return Buffer_.get(); }
  // The device logs every transfer; emptied between samples, untimed.
  void ClearLogs() { Rig_.Device.ClearTransfers(); }

 private:
  test_support::DiskIoRig Rig_;
  std::unique_ptr<uint8_t, FreeDeleter> Buffer_;
};

// 4 MiB at block 1000 through ReadDisk or WriteDisk, against one direct
// ReadBlocks or WriteBlocks of the same range from the page-aligned buffer.
// The figure is the throughput of the first over that of the second.
double MiBps(double Ns) { return kLargeBytes / (1 << 20) / (Ns * 1e-9); }

// 4 MiB at block 1000 through ReadDisk or WriteDisk from a page-aligned
// buffer on a device without an alignment demand, against one direct
// ReadBlocks or WriteBlocks of the same range: the whole request is one
// middle, so the two should cost the same. The figure is the throughput of
// the first over that of the second.
void AlignedTransfer(benchmark::State &State, bool Write, const char *Figure) {
  TransferRig Rig(0);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Rig.BlockIo();
  EFI_DISK_IO_PROTOCOL *DiskIo = Rig.DiskIo();
  uint32_t MediaId = Rig.MediaId();
  auto Direct = Write ? BlockIo->WriteBlocks : BlockIo->ReadBlocks;
  auto Bytewise = Write ? DiskIo->WriteDisk : DiskIo->ReadDisk;
  bench::PairedSamples Samples;
  for (auto _ : State) {
    Samples.TakePair([&] { Direct(BlockIo, MediaId, kLargeLba, kLargeBytes, Rig.Buffer()); },
                     [&] { Bytewise(DiskIo, MediaId, kLargeLba * kBlockSize, kLargeBytes, Rig.Buffer()); });
    Rig.ClearLogs();
  }
  bench::ReportFigure(State, Figure, 1.0 / Samples.CostRatio());
  State.counters["direct_MiBps"] = MiBps(Samples.FastestBaselineNs());
  State.counters["disk_io_MiBps"] = MiBps(Samples.FastestCandidateNs());
}

void AlignedRead(benchmark::State &State) { AlignedTransfer(State, false, "aligned_read_throughput_ratio"); }
void AlignedWrite(benchmark::State &State) { AlignedTransfer(State, true, "aligned_write_throughput_ratio"); }

// What a misaligned read has to do at the least, done bare: one pool
// allocation with IoAlign bytes to spare, each 64-block chunk read into its
// first IoAlign boundary and copied out with CopyMem, and the allocation freed.
void ReadThroughBareBounce(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint32_t MediaId, EFI_LBA Lba, UINTN Bytes,
                           uint8_t *Destination) {
  constexpr UINTN kChunkBytes = UINTN{TRANSFER_CHUNK_BLOCKS} * kBlockSize;
  uint32_t IoAlign = BlockIo->Media->IoAlign;
  void *Allocation = nullptr;
  gBootServices->AllocatePool(EfiBootServicesData, kChunkBytes + IoAlign, &Allocation);
  auto Start = reinterpret_cast<uintptr_t>(Allocation);
  auto *Bounce = reinterpret_cast<uint8_t *>((Start + IoAlign) & ~uintptr_t{IoAlign - 1});
  for (UINTN Done = 0; Done < Bytes; Done += kChunkBytes) {
    BlockIo->ReadBlocks(BlockIo, MediaId, Lba + Done / kBlockSize, kChunkBytes, Bounce);
    gBootServices->CopyMem(Destination + Done, Bounce, kChunkBytes);
  }
  gBootServices->FreePool(Allocation);
}

// A buffer one byte past an 8-aligned address on a device that demands
// IoAlign 8: the middle goes through the bounce buffer in 64-block chunks.
// Bounded against the same chunks read bare, the limit of reading this way;
// one direct ReadBlocks of the whole range is shown beside it as
// information, since what the per-chunk device requests cost against one
// large request depends on the machine.
void MisalignedRead(benchmark::State &State) {
  constexpr uint32_t kIoAlign = 8;
  TransferRig Rig(kIoAlign);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Rig.BlockIo();
  EFI_DISK_IO_PROTOCOL *DiskIo = Rig.DiskIo();
  uint32_t MediaId = Rig.MediaId();
  uint8_t *Misaligned = Rig.Buffer() + 1;
  enum Side : size_t { kDirect, kBareBounce, kReadDisk };
  bench::RoundSamples Samples(3);
  for (auto _ : State) {
    Samples.TakeRound([&] { BlockIo->ReadBlocks(BlockIo, MediaId, kLargeLba, kLargeBytes, Rig.Buffer()); },
                      [&] { ReadThroughBareBounce(BlockIo, MediaId, kLargeLba, kLargeBytes, Misaligned); },
                      [&] { DiskIo->ReadDisk(DiskIo, MediaId, kLargeLba * kBlockSize, kLargeBytes, Misaligned); });
    Rig.ClearLogs();
  }
  bench::ReportFigure(State, "misaligned_read_vs_bare_bounce_ratio", 1.0 / Samples.CostRatio(kReadDisk, kBareBounce));
  bench::ReportFigure(State, "misaligned_read_throughput_ratio", 1.0 / Samples.CostRatio(kReadDisk, kDirect));
  State.counters["direct_MiBps"] = MiBps(Samples.FastestNs(kDirect));
  State.counters["bare_bounce_MiBps"] = MiBps(Samples.FastestNs(kBareBounce));
  State.counters["disk_io_MiBps"] = MiBps(Samples.FastestNs(kReadDisk));
}

// 16 bytes at random offsets inside a block, against what such a read cannot
// avoid: one single-block ReadBlocks and one pool allocate/free pair of the
// bounce buffer's size.
void SmallRead(benchmark::State &State) {
  TransferRig Rig(0);
  std::mt19937_64 Random(12345);
  std::uniform_int_distribution<uint64_t> Offsets(0, kDeviceBlocks * kBlockSize - kSmallBytes);
  std::vector<uint64_t> Batch(kSmallCallsPerSample);
  EFI_BOOT_SERVICES *Services = gBootServices;
  uint8_t *Destination = Rig.Buffer();
  bench::PairedSamples Samples;
  for (auto _ : State) {
    for (uint64_t &Offset : Batch) {
      do {
        Offset = Offsets(Random);
      } while (Offset % kBlockSize == 0);
    }
    Samples.TakePair(
        [&] {
          for (uint64_t Offset : Batch) {
            void *Bounce = nullptr;
            Services->AllocatePool(EfiBootServicesData, kBlockSize * 64, &Bounce);
            Rig.BlockIo()->ReadBlocks(Rig.BlockIo(), Rig.MediaId(), Offset / kBlockSize, kBlockSize, Bounce);
            Services->FreePool(Bounce);
          }
        },
        [&] {
          for (uint64_t Offset : Batch) {
            Rig.DiskIo()->ReadDisk(Rig.DiskIo(), Rig.MediaId(), Offset, kSmallBytes, Destination);
          }
        });
    Rig.ClearLogs();
  }
  bench::ReportFigure(State, "small_read_cost_multiple", Samples.CostRatio());
  State.counters["read_disk_ns"] = Samples.FastestCandidateNs() / kSmallCallsPerSample;
  State.counters["baseline_ns"] = Samples.FastestBaselineNs() / kSmallCallsPerSample;
}

BENCHMARK(AlignedRead)->Iterations(kLargePairs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AlignedWrite)->Iterations(kLargePairs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MisalignedRead)->Iterations(kLargePairs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SmallRead)->Iterations(kSmallPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return bench::RunAndCheck(argc, argv);
}
