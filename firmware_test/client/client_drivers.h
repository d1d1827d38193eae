// The third-party file-system drivers (Debian's refind package): loaded from
// the boot volume with LoadImage and StartImage, and afterwards recognised
// as the agents that hold protocols open on controllers.
#pragma once

#include "support/efi/base.h"

// Loads and starts every client driver that sits beside this application on
// its boot volume; one check line per driver. False unless all of them run.
bool LoadClientDrivers(EFI_HANDLE SelfImage);

// The name of the client driver ("ext4", "iso9660", "btrfs") that holds
// Disk I/O open BY_DRIVER on Handle, or null when none does.
const char *ClientDriverHoldingDiskIo(EFI_HANDLE Handle);

// How many protocol opens, on any handle, are BY_DRIVER by a client driver.
uint64_t OpensByClientDrivers();

#if defined(__x86_64__)
// Bit 9 (OSFXSR) and bit 10 (OSXMMEXCPT) of CR4: set when SSE may run.
bool SseEnabled();
#endif
