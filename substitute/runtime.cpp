// Runtime services: GetTime and GetNextHighMonotonicCount with values a test
// sets. They fail only as InjectFailure plans it.
#include "substitute/firmware_internals.h"

namespace substitute {

void SubstituteFirmware::SetTime(const EFI_TIME &Time) { Time_ = Time; }

void SubstituteFirmware::SetHighMonotonicCount(uint32_t HighCount) { HighCount_ = HighCount; }

EFI_STATUS SubstituteFirmware::GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  return Serve(call::GetTime{Time, Capabilities}, [&]() -> EFI_STATUS {
    if (Time == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Time = Time_;
    if (Capabilities != nullptr) {
      *Capabilities = {1, 50000000, 0};
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::GetNextHighMonotonicCount(uint32_t *HighCount) {
  return Serve(call::GetNextHighMonotonicCount{HighCount}, [&]() -> EFI_STATUS {
    if (HighCount == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *HighCount = HighCount_;
    return EFI_SUCCESS;
  });
}

}  // namespace substitute
