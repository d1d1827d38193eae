// Interposition on the interfaces that a client driver's reads pass through:
// a tap replaces ReadBlocks in a Block I/O interface, or ReadDisk in a Disk
// I/O interface, with a wrapper that calls the original and counts the call,
// its bytes and the cycles spent inside it. ReadBlocks calls made while a
// tapped ReadDisk runs are also charged to that ReadDisk, which separates
// sectorgate's own time from the device's.
#pragma once

#include "firmware_test/common/peer_protocols.h"
#include "support/efi/block_io.h"

struct DEVICE_COUNTS {
  uint64_t Requests;
  uint64_t Bytes;
  uint64_t Cycles;
};

struct DISK_COUNTS {
  uint64_t Calls;
  uint64_t Bytes;
  // Calls that start or end inside a block: they need sectorgate's head or
  // tail handling.
  uint64_t PartialCalls;
  // Calls whose buffer misses the device's IoAlign.
  uint64_t MisalignedCalls;
  uint64_t Cycles;
  // The device requests made inside these calls, and their cycles.
  DEVICE_COUNTS Device;
};

// What the driver's boot-record check asked of the device: ReadBlocks of
// 2048 bytes at LBA 17, made outside any ReadDisk.
struct BOOT_RECORD_READS {
  uint64_t Count;
  EFI_STATUS LastStatus;
  // The buffer's address modulo the media's IoAlign (0: it met IoAlign).
  uint64_t LastMisalignment;
};

// Taps a Block I/O interface (a second call leaves it as it is); false when
// the table of taps is full.
bool TapBlockIo(EFI_BLOCK_IO_PROTOCOL *BlockIo);
// Taps a Disk I/O interface; Media is the medium behind it. Counts restart.
bool TapDiskIo(PEER_DISK_IO_PROTOCOL *DiskIo, const EFI_BLOCK_IO_MEDIA *Media);
// Puts the original ReadDisk back, before the interface goes away.
void UntapDiskIo(PEER_DISK_IO_PROTOCOL *DiskIo);
// Puts every original back, before the application returns.
void UntapAll();

// The counts so far (zero for an interface without a tap).
DEVICE_COUNTS DeviceCountsOf(const EFI_BLOCK_IO_PROTOCOL *BlockIo);
DISK_COUNTS DiskCountsOf(const PEER_DISK_IO_PROTOCOL *DiskIo);
BOOT_RECORD_READS BootRecordReadsOf(const EFI_BLOCK_IO_PROTOCOL *BlockIo);

// The difference of two snapshots of the same counts.
DISK_COUNTS operator-(const DISK_COUNTS &Later, const DISK_COUNTS &Earlier);
DEVICE_COUNTS operator-(const DEVICE_COUNTS &Later, const DEVICE_COUNTS &Earlier);
