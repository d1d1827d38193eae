// GUID equality for the substitute firmware and everything built on it:
// all sixteen bytes, compared on the host without the drivers' own routine.
#pragma once

#include <cstdint>
#include <cstring>

#include "support/efi/base.h"

namespace substitute {

// Compared as two words rather than with memcmp: a fuzzer hooks memcmp and
// would take every protocol lookup of the firmware for a comparison worth
// steering its input towards, at a cost to each call.
inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  static_assert(sizeof(EFI_GUID) == 2 * sizeof(uint64_t));
  uint64_t AWords[2], BWords[2];
  std::memcpy(AWords, &A, sizeof AWords);
  std::memcpy(BWords, &B, sizeof BWords);
  return AWords[0] == BWords[0] && AWords[1] == BWords[1];
}

}  // namespace substitute
