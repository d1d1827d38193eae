// EFI_LOADED_IMAGE_PROTOCOL: what the firmware knows of a loaded image. The
// substitute firmware publishes it for every image it loads, and the
// firmware test's client reads its own load options and device from it.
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
  alignas(8) uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, Revision, 0, 0);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, 8, 4);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, 16, 8);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 24, 12);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 32, 16);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, Reserved, 40, 20);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 48, 24);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 56, 28);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 64, 32);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 72, 40);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 80, 48);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 84, 52);
EFI_ASSERT_FIELD(EFI_LOADED_IMAGE_PROTOCOL, Unload, 88, 56);
EFI_ASSERT_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 96, 64);
