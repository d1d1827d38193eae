// The firmware's service tables, captured once at image entry.
#pragma once

#include "support/efi/system_table.h"

// One set per image, null until the entry point captures them.
extern EFI_SYSTEM_TABLE *gSystemTable;
extern EFI_BOOT_SERVICES *gBootServices;
extern EFI_RUNTIME_SERVICES *gRuntimeServices;

// Records the system table and its two service tables; always EFI_SUCCESS.
EFI_STATUS CaptureServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
