#include "sectorgate/disk_io_device.h"

#include "support/container_of.h"

constinit const DISK_IO_DEVICE gDiskIoDeviceTemplate = {
    DISK_IO_DEVICE_SIGNATURE,
    {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk},
    nullptr,
};

// Disk I/O ReadDisk: the record's Block I/O does the work.
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                           void *Buffer) {
  DISK_IO_DEVICE *Device = CONTAINER_OF(This, DISK_IO_DEVICE, DiskIo);
  return ReadDiskBytes(Device->BlockIo, MediaId, Offset, BufferSize, Buffer);
}

// Disk I/O WriteDisk: the record's Block I/O does the work.
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                            void *Buffer) {
  DISK_IO_DEVICE *Device = CONTAINER_OF(This, DISK_IO_DEVICE, DiskIo);
  return WriteDiskBytes(Device->BlockIo, MediaId, Offset, BufferSize, Buffer);
}
