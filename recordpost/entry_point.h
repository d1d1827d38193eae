// The recordpost image's entry point, which the firmware calls once on load.
#pragma once

#include "support/efi/system_table.h"

// Sets up the hub, seeds its record count and installs the data hub protocol
// on a new handle.
extern "C" EFI_STATUS EFIAPI RecordPostEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
