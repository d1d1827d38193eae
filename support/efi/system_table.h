// EFI_SYSTEM_TABLE and the console output members the test probe prints with.
#pragma once

#include "support/efi/base.h"
#include "support/efi/boot_services.h"
#include "support/efi/runtime_services.h"

// Only the leading two slots are declared, which is enough to reach OutputString at its firmware
// offset. No size is asserted because the firmware's protocol has further members.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // String is a null-terminated CHAR16 string.
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
};

EFI_ASSERT_FIELD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset, 0, 0);
EFI_ASSERT_FIELD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8, 4);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes at 32 on 64-bit. ConsoleInHandle then pads out to 40 for pointer alignment, while
  // on 32-bit it follows directly at 32.
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  // Kept untyped because only the pointer is needed.
  void *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // ConfigurationTable points at this many entries. It is held as void *, so walking it needs a
  // cast to an entry type.
  UINTN NumberOfTableEntries;
  void *ConfigurationTable;
};

EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, Hdr, 0, 0);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, FirmwareVendor, 24, 24);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, FirmwareRevision, 32, 28);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, ConsoleInHandle, 40, 32);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, ConIn, 48, 36);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, ConsoleOutHandle, 56, 40);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, ConOut, 64, 44);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, StandardErrorHandle, 72, 48);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, StdErr, 80, 52);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, RuntimeServices, 88, 56);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, BootServices, 96, 60);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, NumberOfTableEntries, 104, 64);
EFI_ASSERT_FIELD(EFI_SYSTEM_TABLE, ConfigurationTable, 112, 68);
// The last field's offset plus one pointer: 112 + 8 = 120, and 68 + 4 = 72.
EFI_ASSERT_SIZE(EFI_SYSTEM_TABLE, 120, 72);

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
