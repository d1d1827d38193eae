// Private records of the substitute firmware, shared by its source files.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "substitute/guid.h"
#include "substitute/substitute_firmware.h"
#include "support/efi/loaded_image.h"

namespace substitute {

// One protocol on a handle and who has it open.
struct InstalledProtocol {
  EFI_GUID Guid;
  void *Interface;
  std::vector<OpenRecord> Opens;
};

struct SubstituteFirmware::Handle {
  std::vector<InstalledProtocol> Protocols;
  // Set for handles made by NewImageHandle; the record outlives the handle's protocols.
  std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> LoadedImage;
};

struct SubstituteFirmware::Event {
  uint32_t Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  void *NotifyContext;
  bool Pending;
  // Order in which pending notifications of one level run.
  uint64_t PendingSequence;
  uint64_t NotifyCount;
};

// A hook as the firmware keeps it. Exactly one of Run and Answer is set.
struct ServiceHook::Entry {
  std::function<void(const CallRecord &)> Run;
  std::function<EFI_STATUS(const CallRecord &)> Answer;
  bool Released = false;
};

// A report of a broken rule, built with << and sent when it goes out of scope.
class Violation {
 public:
  Violation() = default;
  Violation(const Violation &) = delete;
  Violation &operator=(const Violation &) = delete;
  ~Violation() { ReportViolation(Text_.str()); }

  template <typename Value>
  Violation &operator<<(const Value &Part) {
    Text_ << Part;
    return *this;
  }

 private:
  std::ostringstream Text_;
};

template <typename Recorded, typename Body>
EFI_STATUS SubstituteFirmware::Serve(const Recorded &Call, Body &&Run) {
  CallRecord Record = CallRecord::Of(Call);
  Admission Admitted = Admit(Record);
  if (Admitted.Refused) {
    return Admitted.Status;
  }
  EFI_STATUS Status = Admitted.Instead != nullptr ? Admitted.Instead->Answer(Record) : Run();
  if (Admitted.Warning != EFI_SUCCESS && !EFI_ERROR(Status)) {
    Status = Admitted.Warning;
  }
  Close(Status);
  return Status;
}

}  // namespace substitute
