// GUID equality for the substitute firmware and everything built on it:
// all sixteen bytes, compared on the host without the drivers' own routine.
#pragma once

#include <cstring>

#include "support/efi/base.h"

namespace substitute {

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

}  // namespace substitute
