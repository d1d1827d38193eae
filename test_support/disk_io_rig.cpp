/*
 * Builds a Disk I/O record from the driver's template with this device's Block I/O, then calls the
 * record's ReadDisk and WriteDisk directly. Device is declared before Record, so it is constructed
 * first and its Block I/O exists when the record takes it.
 */
#include "test_support/disk_io_rig.h"

namespace test_support {

namespace {

// Not the device's own default of 1 (see disk_io_rig.h).
constexpr uint32_t kRigMediaId = 7;

}  // namespace

DISK_IO_DEVICE DiskIoRecordFor(substitute::RamBlockDevice &Device) {
  // Starts from the template and changes only the Block I/O pointer.
  DISK_IO_DEVICE Record = gDiskIoDeviceTemplate;
  Record.BlockIo = Device.BlockIo();
  return Record;
}

DiskIoRig::DiskIoRig(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign)
    : Device(BlockSize, BlockCount, IoAlign), Record(DiskIoRecordFor(Device)) {
  Device.Media().MediaId = kRigMediaId;
}

void DiskIoRig::Reset(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign) {
  Device.Reset(BlockSize, BlockCount, IoAlign);
  // Reapplied after the device reset, so the MediaId stays 7 across resets.
  Device.Media().MediaId = kRigMediaId;
  Firmware.ClearCallLog();
  // Clearing failures here keeps a failure planned by one test case from leaking into the next.
  Firmware.ClearFailures();
}

EFI_STATUS DiskIoRig::Read(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer) {
  // Passes the record's own interface as This, as a firmware caller would. Id may differ from the
  // medium's MediaId to exercise mismatches.
  return Record.DiskIo.ReadDisk(&Record.DiskIo, Id, Offset, Size, Buffer);
}

EFI_STATUS DiskIoRig::Write(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer) {
  return Record.DiskIo.WriteDisk(&Record.DiskIo, Id, Offset, Size, Buffer);
}

void DiskIoRig::ClearLogs() {
  Firmware.ClearCallLog();
  // Clears both logs, so later counts cover only the calls made after this point.
  Device.ClearTransfers();
}

}  // namespace test_support
