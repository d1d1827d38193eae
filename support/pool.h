// Boot-services pool allocation; every routine returns null on failure.
#pragma once

#include "support/efi/base.h"

void *AllocateBootPool(uint64_t Size);
void *AllocateZeroedBootPool(uint64_t Size);
void *AllocateBootPoolCopy(uint64_t Size, const void *Source);
