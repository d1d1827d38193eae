// The driver-model side of sectorgate in a real firmware: its binding, Disk
// I/O on every Block I/O controller after ConnectController, and Disk I/O
// gone after DisconnectController and back after a second connect.
#pragma once

#include "support/efi/block_io.h"
#include "firmware_test/common/peer_protocols.h"

struct DATA_DISK {
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  PEER_DISK_IO_PROTOCOL *DiskIo;
};

// Connects every Block I/O controller and checks what sectorgate installed.
// Fills Disk with the data disk (found by its size and signature); returns
// false when there is no data disk with Disk I/O to go on with.
bool RunControllerChecks(DATA_DISK *Disk);

// Disconnects the data disk, checks that Disk I/O is gone, connects it again
// and refreshes Disk->DiskIo.
bool RunReconnectChecks(DATA_DISK *Disk);
