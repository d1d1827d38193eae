#include "test_support/disk_io_rig.h"

#include "support/service_tables.h"

namespace test_support {

DISK_IO_DEVICE DiskIoRecordFor(substitute::RamBlockDevice &Device) {
  DISK_IO_DEVICE Record = gDiskIoDeviceTemplate;
  Record.BlockIo = Device.BlockIo();
  return Record;
}

DiskIoRig::DiskIoRig(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign)
    : Device(BlockSize, BlockCount, IoAlign), Record(DiskIoRecordFor(Device)) {
  CaptureServiceTables(nullptr, Firmware.SystemTable());
  Device.Media().MediaId = 7;
}

EFI_STATUS DiskIoRig::Read(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer) {
  return Record.DiskIo.ReadDisk(&Record.DiskIo, Id, Offset, Size, Buffer);
}

EFI_STATUS DiskIoRig::Write(uint32_t Id, uint64_t Offset, UINTN Size, void *Buffer) {
  return Record.DiskIo.WriteDisk(&Record.DiskIo, Id, Offset, Size, Buffer);
}

void DiskIoRig::ClearLogs() {
  Firmware.ClearCallLog();
  Device.ClearTransfers();
}

}  // namespace test_support
