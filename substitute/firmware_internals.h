// Private records of the substitute firmware, shared by its source files.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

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

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// A pointer or an integer as one raw call-log word.
template <typename Value>
uint64_t Word(Value V) {
  if constexpr (std::is_pointer_v<Value>) {
    return reinterpret_cast<uintptr_t>(V);
  } else {
    return static_cast<uint64_t>(V);
  }
}

// Logs a service call, answers an injected failure in its place, or runs
// Body and records what it returned.
template <typename Body>
EFI_STATUS RunLogged(SubstituteFirmware &Firmware, Service Which, std::initializer_list<uint64_t> Args, Body &&Run) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Firmware.EnterCall(Which, Args, &Status)) {
    return Status;
  }
  Status = Run();
  Firmware.SetLastResult(Status);
  return Status;
}

}  // namespace substitute
