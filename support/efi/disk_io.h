// EFI_DISK_IO_PROTOCOL: byte-granular access to a block device.
#pragma once

#include "support/efi/base.h"

constexpr uint64_t EFI_DISK_IO_PROTOCOL_REVISION = 0x10000;

struct EFI_DISK_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = {0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  // Eight bytes on both targets, so ReadDisk sits at 8 in each and only later slots diverge (16
  // against 12).
  alignas(8) uint64_t Revision;
  // Offset counts bytes, not blocks. MediaId is the caller's idea of the medium and is passed
  // through to the transfer.
  EFI_STATUS(EFIAPI *ReadDisk)(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                               void *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(EFI_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                                void *Buffer);
};
EFI_ASSERT_FIELD(EFI_DISK_IO_PROTOCOL, Revision, 0, 0);
EFI_ASSERT_FIELD(EFI_DISK_IO_PROTOCOL, ReadDisk, 8, 8);
EFI_ASSERT_FIELD(EFI_DISK_IO_PROTOCOL, WriteDisk, 16, 12);
EFI_ASSERT_SIZE(EFI_DISK_IO_PROTOCOL, 24, 16);
