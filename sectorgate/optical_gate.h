// The optical boot-record gate: whether a controller's medium must carry an
// El Torito boot record before Start gives it Disk I/O.
#pragma once

#include "support/efi/block_io.h"

// A marker another driver may install on a node of a device path: controllers
// at or below that node skip the boot-record test of the Disk Info route.
// Its interface is never read.
extern const EFI_GUID gBootRecordGateExemptGuid;

// Distance from a Block I/O interface to the device-type byte in the private
// record of the USB mass-storage driver that produced it: that producer's
// layout, not ours, and the same on every processor.
constexpr uint32_t PRODUCER_DEVICE_TYPE_OFFSET = 122;
// The producer's device-type byte for an optical drive: SCSI peripheral type 5.
constexpr uint8_t OPTICAL_DEVICE_TYPE = 5;
// The sector that holds the boot record volume descriptor.
constexpr EFI_LBA BOOT_RECORD_LBA = 17;
constexpr uint32_t CD_SECTOR_SIZE = 2048;

// Two routes lead to the boot-record test: controllers with Disk Info, and USB
// units that report an optical drive. EFI_SUCCESS when the controller takes
// neither or its disc passes each it takes; otherwise the first failure.
EFI_STATUS ApplyOpticalGate(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                            EFI_BLOCK_IO_PROTOCOL *BlockIo);

// EFI_SUCCESS when sector 17 is an ISO 9660 boot record volume descriptor
// whose boot system identifier names El Torito.
EFI_STATUS CheckElToritoBootRecord(EFI_BLOCK_IO_PROTOCOL *BlockIo);
