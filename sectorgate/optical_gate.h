// The optical boot-record gate: whether a controller's medium must carry an
// El Torito boot record before Start gives it Disk I/O.
#pragma once

#include "support/efi/block_io.h"

// A protocol whose presence along a controller's device path exempts the
// controller from the Disk Info route; only its presence counts.
extern const EFI_GUID gBootRecordGateExemptGuid;

// Distance from a Block I/O interface to its producer's device-type byte.
constexpr uint32_t PRODUCER_DEVICE_TYPE_OFFSET = 122;
// Device-type byte of a CD/DVD unit (SCSI peripheral device type 05h).
constexpr uint8_t OPTICAL_DEVICE_TYPE = 5;
// The sector that holds the boot record volume descriptor.
constexpr EFI_LBA BOOT_RECORD_LBA = 17;
constexpr uint32_t CD_SECTOR_SIZE = 2048;

// EFI_SUCCESS when neither route concerns the controller or every route that
// does finds a boot record; otherwise the failing route's status.
EFI_STATUS ApplyOpticalGate(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                            EFI_BLOCK_IO_PROTOCOL *BlockIo);

// EFI_SUCCESS when sector 17 is an ISO 9660 boot record volume descriptor
// whose boot system identifier names El Torito.
EFI_STATUS CheckElToritoBootRecord(EFI_BLOCK_IO_PROTOCOL *BlockIo);
