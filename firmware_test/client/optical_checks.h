// sectorgate's boot-record gate on a real optical drive: U-Boot's USB CD.
// U-Boot publishes no Disk Info, so the client installs one on the drive's
// whole-disk handle before anything connects; then a disc with an El Torito
// boot record must get Disk I/O, and a plain ISO 9660 disc must not.
#pragma once

#include "support/efi/driver_binding.h"

// The drive: a whole-disk, removable Block I/O with 2048-byte blocks. Null
// unless there is exactly one.
EFI_HANDLE FindOpticalDrive();

// Installs and removes the client's Disk Info interface on Drive.
bool InstallDiskInfo(EFI_HANDLE Drive);
void RemoveDiskInfo(EFI_HANDLE Drive);

// After the connects: Disk I/O on the drive, and the gate read sector 17
// into a buffer that met IoAlign.
void CheckBootableDisc(EFI_HANDLE Drive);
// After the connects: no Disk I/O on the drive, sector 17 was read, and
// sectorgate's Start, called once more, refuses the drive with
// EFI_NOT_FOUND and leaves Block I/O as it found it.
void CheckPlainDisc(EFI_HANDLE Drive, EFI_DRIVER_BINDING_PROTOCOL *SectorGate);
