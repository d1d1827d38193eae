// The per-controller record of the Disk I/O driver and the interface members
// it hands out.
#pragma once

#include "support/efi/block_io.h"
#include "support/efi/disk_io.h"
#include "support/signature_tag.h"

// Tags the record and is never tested.
constexpr uint32_t DISK_IO_DEVICE_SIGNATURE = SignatureTag("dskI");

struct DISK_IO_DEVICE {
  uint32_t Signature;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
};

// The constant part of every record; Start copies it and fills in BlockIo.
extern const DISK_IO_DEVICE gDiskIoDeviceTemplate;

// The two members of the installed interface: they find their record and
// hand its Block I/O to the byte transfers (sectorgate/transfer.h).
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                           void *Buffer);
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                            void *Buffer);
