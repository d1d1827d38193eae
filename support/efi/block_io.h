// EFI_BLOCK_IO_PROTOCOL and its media record.
#pragma once

#include "support/efi/base.h"

// The medium behind a block-I/O interface, laid out byte for byte as the firmware reads it; the
// asserts below fail the build on any drift.
struct EFI_BLOCK_IO_MEDIA {
  uint32_t MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  uint32_t BlockSize;
  uint32_t IoAlign;
  // Without alignas(8), IA32 would place this 64-bit field at 20, right after IoAlign, instead of
  // 24.
  alignas(8) EFI_LBA LastBlock;
};
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, MediaId, 0, 0);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, RemovableMedia, 4, 4);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, MediaPresent, 5, 5);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, LogicalPartition, 6, 6);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, ReadOnly, 7, 7);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, WriteCaching, 8, 8);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, BlockSize, 12, 12);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, IoAlign, 16, 16);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_MEDIA, LastBlock, 24, 24);
EFI_ASSERT_SIZE(EFI_BLOCK_IO_MEDIA, 32, 32);

// Each function slot takes the interface itself as This; Guid is the key under which the interface
// is installed on a handle.
struct EFI_BLOCK_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  // alignas(8) raises the table's alignment on IA32, padding it from 28 to 32 bytes; on 64-bit
  // targets it is 48.
  alignas(8) uint64_t Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // BufferSize counts bytes, not blocks, and Lba names the first block of the transfer.
  EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba, UINTN BufferSize,
                                 void *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  void *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};
EFI_ASSERT_FIELD(EFI_BLOCK_IO_PROTOCOL, Revision, 0, 0);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_PROTOCOL, Media, 8, 8);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_PROTOCOL, Reset, 16, 12);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_PROTOCOL, ReadBlocks, 24, 16);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_PROTOCOL, WriteBlocks, 32, 20);
EFI_ASSERT_FIELD(EFI_BLOCK_IO_PROTOCOL, FlushBlocks, 40, 24);
EFI_ASSERT_SIZE(EFI_BLOCK_IO_PROTOCOL, 48, 32);
