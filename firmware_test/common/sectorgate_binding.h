// Finding sectorgate among the drivers that U-Boot has loaded.
#pragma once

#include "support/efi/driver_binding.h"

// sectorgate's binding (Version 0x0A, on its own image handle), or null.
EFI_DRIVER_BINDING_PROTOCOL *FindSectorGateBinding();
