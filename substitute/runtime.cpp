// Runtime services: GetTime and GetNextHighMonotonicCount with results a
// test sets.
#include "substitute/firmware_internals.h"

namespace substitute {

void SubstituteFirmware::SetTime(const EFI_TIME &Time, EFI_STATUS Status, bool WritesTime) {
  Time_ = Time;
  TimeStatus_ = Status;
  TimeWrites_ = WritesTime;
}

void SubstituteFirmware::SetHighMonotonicCount(uint32_t HighCount, EFI_STATUS Status) {
  HighCount_ = HighCount;
  HighCountStatus_ = Status;
}

EFI_STATUS SubstituteFirmware::GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  return Serve(call::GetTime{Time, Capabilities}, [&]() -> EFI_STATUS {
    if (Time == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (TimeWrites_) {
      *Time = Time_;
      if (Capabilities != nullptr) {
        *Capabilities = {1, 50000000, 0};
      }
    }
    return TimeStatus_;
  });
}

EFI_STATUS SubstituteFirmware::GetNextHighMonotonicCount(uint32_t *HighCount) {
  return Serve(call::GetNextHighMonotonicCount{HighCount}, [&]() -> EFI_STATUS {
    if (HighCount == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!EFI_ERROR(HighCountStatus_)) {
      *HighCount = HighCount_;
    }
    return HighCountStatus_;
  });
}

}  // namespace substitute
