// GUID equality for tests, fuzzers, benchmarks and the substitute firmware:
// all sixteen bytes, compared on the host without the drivers' own routine.
#pragma once

#include <cstring>

#include "support/efi/base.h"

namespace test_support {

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

}  // namespace test_support
