/*
 * Holds the fixed part of each controller's record and the two interface entries. The DiskIo
 * member is what callers receive, and it sits inside the record, which is why each entry can step
 * back to its record.
 */
#include "sectorgate/disk_io_device.h"

#include "sectorgate/transfer.h"
#include "support/container_of.h"

constinit const DISK_IO_DEVICE gDiskIoDeviceTemplate = {
    DISK_IO_DEVICE_SIGNATURE,
    {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk},
    nullptr,
};

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                           void *Buffer) {
  // This only holds because each installed DiskIo lives inside a record copied from the template
  // below.
  DISK_IO_DEVICE *Device = CONTAINER_OF(This, DISK_IO_DEVICE, DiskIo);
  return ReadDiskBytes(Device->BlockIo, MediaId, Offset, BufferSize, Buffer);
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                            void *Buffer) {
  DISK_IO_DEVICE *Device = CONTAINER_OF(This, DISK_IO_DEVICE, DiskIo);
  return WriteDiskBytes(Device->BlockIo, MediaId, Offset, BufferSize, Buffer);
}
