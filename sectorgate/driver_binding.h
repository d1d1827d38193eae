// Registration of the Disk I/O driver and its binding to Block I/O controllers.
#pragma once

#include "support/efi/driver_binding.h"
#include "support/efi/system_table.h"

constexpr uint32_t DISK_IO_BINDING_VERSION = 0x0A;

// The driver's one binding; its two handles are filled in at entry.
extern EFI_DRIVER_BINDING_PROTOCOL gDiskIoBindingRecord;

// Captures the service tables and installs Binding on DriverBindingHandle.
EFI_STATUS InstallDriverProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                  EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_HANDLE DriverBindingHandle);

// Whether Block I/O on the controller can be opened by this driver right now.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Opens Block I/O, runs the optical gate and installs Disk I/O on the controller.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Hands the controller back: Disk I/O off its handle, Block I/O free for other
// drivers, the record freed. A controller that carries no Disk I/O of this
// driver answers EFI_UNSUPPORTED, whatever the lookup said. A failing
// uninstall or close ends Stop with its own status and leaves the later steps
// undone, so nothing in use is ever released.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer);
