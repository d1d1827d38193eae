// Byte and GUID comparison.
#pragma once

#include "support/efi/base.h"

// 0 when equal (or Length is 0); otherwise A's first differing byte minus
// B's, both read as signed 8-bit values.
int64_t CompareBytes(const void *A, const void *B, uint64_t Length);

// 1 when the sixteen bytes are equal, 0 otherwise.
BOOLEAN GuidsEqual(const EFI_GUID *A, const EFI_GUID *B);
