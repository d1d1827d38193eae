// Shared pieces of the sectorgate host tests: a Disk I/O record on a RAM
// block device under a live substitute firmware, and caller buffers at a
// chosen distance from an alignment boundary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sectorgate/disk_io_device.h"
#include "substitute/substitute_firmware.h"
#include "support/service_tables.h"

namespace sectorgate_test {

// Bytes that stand for distinct content: position-dependent and seeded.
inline void FillPattern(uint8_t *Bytes, uint64_t Count, uint32_t Seed) {
  uint32_t State = Seed * 2654435761u + 1;
  for (uint64_t Index = 0; Index < Count; ++Index) {
    State = State * 1103515245u + 12345u;
    Bytes[Index] = static_cast<uint8_t>(State >> 16);
  }
}

// A caller's buffer whose first byte lies Misalignment bytes past a
// multiple of 4096, with guard bytes around it.
class CallerBuffer {
 public:
  static constexpr uint64_t kAlignment = 4096;
  static constexpr uint8_t kGuard = 0xC3;

  CallerBuffer(uint64_t Size, uint64_t Misalignment) : Size_(Size), Storage_(Size + 3 * kAlignment, kGuard) {
    uintptr_t Base = reinterpret_cast<uintptr_t>(Storage_.data()) + kAlignment;
    Base &= ~static_cast<uintptr_t>(kAlignment - 1);
    Data_ = reinterpret_cast<uint8_t *>(Base + Misalignment);
  }

  uint8_t *Data() { return Data_; }
  uint64_t Size() const { return Size_; }
  // True when nothing was written outside [Data, Data + Size).
  bool GuardsIntact() const {
    for (const uint8_t *Byte = Storage_.data(); Byte < Data_; ++Byte) {
      if (*Byte != kGuard) return false;
    }
    for (const uint8_t *Byte = Data_ + Size_; Byte < Storage_.data() + Storage_.size(); ++Byte) {
      if (*Byte != kGuard) return false;
    }
    return true;
  }

 private:
  uint64_t Size_;
  std::vector<uint8_t> Storage_;
  uint8_t *Data_;
};

// A substitute firmware, one RAM block device and a Disk I/O record made
// from the driver's template for it, as Start would make it.
class DiskIoBench {
 public:
  DiskIoBench(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign)
      : Device(BlockSize, BlockCount, IoAlign), Record(gDiskIoDeviceTemplate) {
    CaptureServiceTables(nullptr, Firmware.SystemTable());
    Record.BlockIo = Device.BlockIo();
    Device.Media().MediaId = 7;
  }

  EFI_STATUS Read(uint64_t Offset, UINTN Size, void *Buffer) { return Read(MediaId(), Offset, Size, Buffer); }
  EFI_STATUS Read(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer) {
    return Record.DiskIo.ReadDisk(&Record.DiskIo, Id, Offset, Size, Buffer);
  }
  EFI_STATUS Write(uint64_t Offset, UINTN Size, void *Buffer) { return Write(MediaId(), Offset, Size, Buffer); }
  EFI_STATUS Write(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer) {
    return Record.DiskIo.WriteDisk(&Record.DiskIo, Id, Offset, Size, Buffer);
  }

  uint32_t MediaId() { return Device.Media().MediaId; }
  uint64_t AllocationCount() const { return Firmware.CallCount(substitute::Service::AllocatePool); }

  // Forgets what setting up the bench logged.
  void ClearLogs() {
    Firmware.ClearCallLog();
    Device.ClearTransfers();
  }

  substitute::SubstituteFirmware Firmware;
  substitute::RamBlockDevice Device;
  DISK_IO_DEVICE Record;
};

// Stands in for the interface of a protocol whose presence is all that counts.
inline uint8_t gPresenceOnly;

// A device path of one hardware node plus a unit number, and its end node.
inline std::vector<uint8_t> PathOfUnit(const std::vector<uint8_t> &Parent, uint8_t Unit) {
  substitute::DevicePathBuilder Builder;
  if (!Parent.empty()) Builder.Prefix(Parent);
  return Builder.Node(0x01, 0x01, {Unit, 0}).End();
}

}  // namespace sectorgate_test
