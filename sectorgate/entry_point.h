// The sectorgate image's entry point, which the firmware calls once on load.
#pragma once

#include "support/efi/system_table.h"

// Installs the driver binding on the image's own handle.
extern "C" EFI_STATUS EFIAPI SectorGateEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
