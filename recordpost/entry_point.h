// The recordpost image's entry point, which the firmware calls once on load.
#pragma once

#include "support/efi/system_table.h"

// Captures the service tables, then InitializeHub(&gHubInstance).
extern "C" EFI_STATUS EFIAPI RecordPostEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
