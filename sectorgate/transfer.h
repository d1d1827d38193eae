// Byte-granular reads and writes on a Block I/O device.
#pragma once

#include "support/efi/block_io.h"

// Blocks one bounce chunk holds; a misaligned middle moves this many per transfer.
constexpr uint32_t TRANSFER_CHUNK_BLOCKS = 64;

// Reads BufferSize bytes at byte Offset of the medium behind BlockIo into Buffer.
EFI_STATUS ReadDiskBytes(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                         void *Buffer);
// Writes BufferSize bytes from Buffer at byte Offset of the medium behind BlockIo.
EFI_STATUS WriteDiskBytes(EFI_BLOCK_IO_PROTOCOL *BlockIo, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                          void *Buffer);
