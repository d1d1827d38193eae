// ReadDisk and WriteDisk on a RAM block device without binding a controller:
// a Disk I/O record made from the driver's template as Start makes it.
//
//   test_support::DiskIoRig Rig(512, 16);        // 16 blocks of 512 bytes
//   uint8_t Data[10];
//   ASSERT_EQ(Rig.Read(1000, sizeof Data, Data), EFI_SUCCESS);
//   EXPECT_EQ(Rig.Device.Transfers().size(), 1u);
#pragma once

#include "sectorgate/disk_io_device.h"
#include "substitute/substitute_firmware.h"

namespace test_support {

// A copy of the driver's record template whose Block I/O is Device's.
DISK_IO_DEVICE DiskIoRecordFor(substitute::RamBlockDevice &Device);

// A live substitute firmware, whose tables the driver code has captured as
// its entry point would, one RAM block device and a Disk I/O record for it.
class DiskIoRig {
 public:
  // The medium's MediaId becomes 7 rather than the device's default 1, so a
  // transfer that does not pass the caller's MediaId on is caught.
  DiskIoRig(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign = 0);

  // As if newly constructed, without building the firmware again: the device
  // reset to a new geometry, the logs cleared and no failure planned. The
  // firmware's other settings (allocation placement, hooks) stay as they are.
  void Reset(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign = 0);

  EFI_DISK_IO_PROTOCOL *DiskIo() { return &Record.DiskIo; }
  uint32_t MediaId() { return Device.Media().MediaId; }

  // With the medium's current MediaId, or with the one given.
  EFI_STATUS Read(uint64_t Offset, UINTN Size, void *Buffer) { return Read(MediaId(), Offset, Size, Buffer); }
  EFI_STATUS Read(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer);
  EFI_STATUS Write(uint64_t Offset, UINTN Size, void *Buffer) { return Write(MediaId(), Offset, Size, Buffer); }
  EFI_STATUS Write(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer);

  uint64_t AllocationCount() const { return Firmware.CallCount(substitute::Service::AllocatePool); }
  // Forgets the calls and transfers made so far, such as those of setting up.
  void ClearLogs();

  substitute::SubstituteFirmware Firmware;
  substitute::RamBlockDevice Device;
  DISK_IO_DEVICE Record;
};

}  // namespace test_support
