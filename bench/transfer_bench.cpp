// ReadDisk and WriteDisk against the Block I/O transfers they are made of,
// on the substitute firmware's RAM device with 512-byte blocks.
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "bench/side_by_side.h"
#include "sectorgate/disk_io_device.h"
#include "substitute/substitute_firmware.h"
#include "support/service_tables.h"

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint64_t kDeviceBlocks = 16384;  // 8 MiB
constexpr UINTN kLargeBytes = 4u << 20;
constexpr EFI_LBA kLargeLba = 1000;
constexpr UINTN kSmallBytes = 16;
constexpr int kSmallCallsPerSample = 500;
constexpr uint32_t kMediaId = 1;
// Pairs per figure: enough that the median holds still on a busy two-core machine.
constexpr int kLargePairs = 301;
constexpr int kSmallPairs = 301;

[[maybe_unused]] const bool kDeclared = bench::DeclareFigure("aligned_read_throughput_ratio", bench::Bound::AtLeast, 0.95) &&
                       bench::DeclareFigure("aligned_write_throughput_ratio", bench::Bound::AtLeast, 0.95) &&
                       bench::DeclareFigure("misaligned_read_throughput_ratio", bench::Bound::AtLeast, 0.90) &&
                       bench::DeclareFigure("small_read_cost_multiple", bench::Bound::AtMost, 1.15);

struct FreeDeleter {
  void operator()(uint8_t *Block) const { std::free(Block); }
};

// A started controller as ReadDisk and WriteDisk see it: a RAM device, a
// DISK_IO_DEVICE made from the template, and a page-aligned caller buffer.
class TransferRig {
 public:
  explicit TransferRig(uint32_t IoAlign)
      : Device_(kBlockSize, kDeviceBlocks, IoAlign),
        Buffer_(static_cast<uint8_t *>(std::aligned_alloc(4096, kLargeBytes + 4096))) {
    CaptureServiceTables(nullptr, Firmware_.SystemTable());
    Firmware_.SetCallLogging(false);
    Record_ = gDiskIoDeviceTemplate;
    Record_.BlockIo = Device_.BlockIo();
    for (size_t Index = 0; Index < Device_.Bytes().size(); ++Index) {
      Device_.Bytes()[Index] = static_cast<uint8_t>(Index * 7);
    }
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return Device_.BlockIo(); }
  EFI_DISK_IO_PROTOCOL *DiskIo() { return &Record_.DiskIo; }
  uint8_t *Buffer() { return Buffer_.get(); }
  // The device logs every transfer; emptied between samples, untimed.
  void ClearLogs() { Device_.ClearTransfers(); }

 private:
  substitute::SubstituteFirmware Firmware_;
  substitute::RamBlockDevice Device_;
  DISK_IO_DEVICE Record_{};
  std::unique_ptr<uint8_t, FreeDeleter> Buffer_;
};

// 4 MiB at block 1000 through ReadDisk or WriteDisk, against one direct
// ReadBlocks or WriteBlocks of the same range from the page-aligned buffer.
// The figure is the throughput of the first over that of the second.
void LargeTransfer(benchmark::State &State, uint32_t IoAlign, bool Write, uint64_t CallerMisalignment,
                   const char *Figure) {
  TransferRig Rig(IoAlign);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Rig.BlockIo();
  EFI_DISK_IO_PROTOCOL *DiskIo = Rig.DiskIo();
  auto Direct = Write ? BlockIo->WriteBlocks : BlockIo->ReadBlocks;
  auto Bytewise = Write ? DiskIo->WriteDisk : DiskIo->ReadDisk;
  bench::PairedSamples Samples;
  for (auto _ : State) {
    Samples.TakePair([&] { Direct(BlockIo, kMediaId, kLargeLba, kLargeBytes, Rig.Buffer()); },
                     [&] {
                       Bytewise(DiskIo, kMediaId, kLargeLba * kBlockSize, kLargeBytes,
                                Rig.Buffer() + CallerMisalignment);
                     });
    Rig.ClearLogs();
  }
  bench::ReportFigure(State, Figure, 1.0 / Samples.CostRatio());
  State.counters["direct_MiBps"] = kLargeBytes / (1 << 20) / (Samples.FastestBaselineNs() * 1e-9);
  State.counters["disk_io_MiBps"] = kLargeBytes / (1 << 20) / (Samples.FastestCandidateNs() * 1e-9);
}

// An aligned buffer and no alignment demand: the whole request is one
// middle, so ReadDisk and WriteDisk should cost what the direct transfer does.
void AlignedRead(benchmark::State &State) { LargeTransfer(State, 0, false, 0, "aligned_read_throughput_ratio"); }
void AlignedWrite(benchmark::State &State) { LargeTransfer(State, 0, true, 0, "aligned_write_throughput_ratio"); }

// A buffer one byte past an 8-aligned address on a device that demands
// IoAlign 8: the middle goes through the bounce buffer in 64-block chunks.
void MisalignedRead(benchmark::State &State) {
  LargeTransfer(State, 8, false, 1, "misaligned_read_throughput_ratio");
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
            Rig.BlockIo()->ReadBlocks(Rig.BlockIo(), kMediaId, Offset / kBlockSize, kBlockSize, Bounce);
            Services->FreePool(Bounce);
          }
        },
        [&] {
          for (uint64_t Offset : Batch) {
            Rig.DiskIo()->ReadDisk(Rig.DiskIo(), kMediaId, Offset, kSmallBytes, Destination);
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
