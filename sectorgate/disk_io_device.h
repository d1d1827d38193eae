// The per-controller record of the Disk I/O driver and the byte-granular
// transfers behind its EFI_DISK_IO_PROTOCOL interface.
#pragma once

#include "support/efi/block_io.h"
#include "support/efi/disk_io.h"

// "dskI" in memory order; it tags the record and is never tested.
constexpr uint32_t DISK_IO_DEVICE_SIGNATURE =
    uint32_t{'d'} | uint32_t{'s'} << 8 | uint32_t{'k'} << 16 | uint32_t{'I'} << 24;

// Blocks one bounce chunk holds; a misaligned middle moves this many per transfer.
constexpr uint32_t TRANSFER_CHUNK_BLOCKS = 64;

struct DISK_IO_DEVICE {
  uint32_t Signature;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
};

// The constant part of every record; Start copies it and fills in BlockIo.
extern const DISK_IO_DEVICE gDiskIoDeviceTemplate;

// The two members of the installed interface: they find their record and
// hand its Block I/O to the plain routines below.
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                           void *Buffer);
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                            void *Buffer);

// Reads BufferSize bytes at byte Offset of the medium behind BlockIo into Buffer.
EFI_STATUS ReadDiskBytes(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                         void *Buffer);
// Writes BufferSize bytes from Buffer at byte Offset of the medium behind BlockIo.
EFI_STATUS WriteDiskBytes(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                          void *Buffer);
