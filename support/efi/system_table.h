// EFI_SYSTEM_TABLE and the console output members the test probe prints with.
#pragma once

#include "support/efi/base.h"
#include "support/efi/boot_services.h"
#include "support/efi/runtime_services.h"

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  void *ConfigurationTable;
};

EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, FirmwareRevision, 32);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, ConOut, 64);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, RuntimeServices, 88);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, BootServices, 96);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
