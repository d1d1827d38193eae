// EFI_DRIVER_BINDING_PROTOCOL: how ConnectController reaches a UEFI driver.
#pragma once

#include "support/efi/base.h"
#include "support/efi/device_path.h"

// ConnectController calls Supported and calls Start only when Supported succeeds; Stop undoes
// Start.
struct EFI_DRIVER_BINDING_PROTOCOL {
  static constexpr EFI_GUID Guid = {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
  EFI_STATUS(EFIAPI *Supported)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  EFI_STATUS(EFIAPI *Start)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  // With NumberOfChildren zero the controller itself is stopped; otherwise only the listed child
  // handles are stopped.
  EFI_STATUS(EFIAPI *Stop)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE *ChildHandleBuffer);
  // When several drivers support one controller, the firmware tries the highest Version first.
  uint32_t Version;
  EFI_HANDLE ImageHandle;
  // The handle this protocol is installed on, which may differ from ImageHandle.
  EFI_HANDLE DriverBindingHandle;
};
EFI_ASSERT_FIELD(EFI_DRIVER_BINDING_PROTOCOL, Supported, 0, 0);
EFI_ASSERT_FIELD(EFI_DRIVER_BINDING_PROTOCOL, Start, 8, 4);
EFI_ASSERT_FIELD(EFI_DRIVER_BINDING_PROTOCOL, Stop, 16, 8);
// Version is 4 bytes at 24 on 64-bit. ImageHandle then pads out to 32 for pointer alignment, while
// on 32-bit 12 + 4 = 16 needs no padding.
EFI_ASSERT_FIELD(EFI_DRIVER_BINDING_PROTOCOL, Version, 24, 12);
EFI_ASSERT_FIELD(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle, 32, 16);
EFI_ASSERT_FIELD(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle, 40, 20);
EFI_ASSERT_SIZE(EFI_DRIVER_BINDING_PROTOCOL, 48, 24);
