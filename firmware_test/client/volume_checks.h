// The client drivers at work on sectorgate's Disk I/O: every volume that
// they produced is read whole, disconnected, reconnected and read again,
// with what sectorgate and the device did for each pass.
#pragma once

#include "support/efi/base.h"

// Takes U-Boot's own Simple File System off every handle but Keep (the boot
// volume): a client driver cannot install its own beside it.
void RemoveFirmwareFileSystems(EFI_HANDLE Keep);

// Taps ReadBlocks on every Block I/O controller (see taps.h).
void TapEveryController();

// ConnectController on every Block I/O controller, twice: U-Boot tries the
// bindings once each, in load order, so a client driver loaded before
// sectorgate would otherwise be passed over.
void ConnectEveryController();

// Checks and reads every volume but the boot volume; returns how many were
// produced by client drivers.
uint64_t CheckClientVolumes(EFI_HANDLE BootDevice);

// Volumes other than the boot volume, whoever produced them.
uint64_t VolumesBesides(EFI_HANDLE BootDevice);
