// EFI_LOADED_IMAGE_PROTOCOL, used by the test probe to find its own device.
#pragma once

#include "support/efi/base.h"
#include "support/efi/device_path.h"
#include "support/efi/system_table.h"

struct EFI_LOADED_IMAGE_PROTOCOL {
  static constexpr EFI_GUID Guid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  uint32_t LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 24);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 64);
