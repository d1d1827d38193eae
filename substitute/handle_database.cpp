// The handle database: protocol installation, lookup, and the open rules
// of OpenProtocol and CloseProtocol.
#include <algorithm>

#include "substitute/firmware_internals.h"

namespace substitute {
namespace {

// A handle value is the address of its Handle record.
EFI_HANDLE AsEfiHandle(const void *H) { return reinterpret_cast<EFI_HANDLE>(const_cast<void *>(H)); }

// This is a bit test, so BY_DRIVER combined with other bits also counts as held by a driver.
bool HeldByDriver(const OpenRecord &Open) { return (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; }

}  // namespace

// Only live handles are searched, so null, retired or foreign values all give nullptr.
SubstituteFirmware::Handle *SubstituteFirmware::FindHandle(EFI_HANDLE H) const {
  if (H == nullptr) {
    return nullptr;
  }
  for (const auto &Candidate : Handles_) {
    if (AsEfiHandle(Candidate.get()) == H) {
      return Candidate.get();
    }
  }
  return nullptr;
}

// The first match is returned; AddProtocol and InstallProtocolInterface keep each GUID at most
// once per handle.
InstalledProtocol *SubstituteFirmware::FindInstalled(Handle *H, const EFI_GUID &Protocol) {
  if (H == nullptr) {
    return nullptr;
  }
  for (InstalledProtocol &Installed : H->Protocols) {
    if (SameGuid(Installed.Guid, Protocol)) {
      return &Installed;
    }
  }
  return nullptr;
}

// The record is moved to RetiredHandles_ rather than freed, so its address cannot come back as a
// new handle and a stale value stays unknown.
void SubstituteFirmware::RetireIfEmpty(Handle *H) {
  if (!H->Protocols.empty()) {
    return;
  }
  auto Found = std::find_if(Handles_.begin(), Handles_.end(), [&](const auto &Candidate) { return Candidate.get() == H; });
  if (Found != Handles_.end()) {
    RetiredHandles_.push_back(std::move(*Found));
    Handles_.erase(Found);
  }
}

EFI_HANDLE SubstituteFirmware::NewHandle(const EFI_GUID &Protocol, void *Interface) {
  auto Created = std::make_unique<Handle>();
  Created->Protocols.push_back({Protocol, Interface, {}});
  EFI_HANDLE Result = AsEfiHandle(Created.get());
  // Handles are appended, so every scan of Handles_ runs in creation order.
  Handles_.push_back(std::move(Created));
  return Result;
}

EFI_HANDLE SubstituteFirmware::NewImageHandle() {
  auto Image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *Image = {};
  Image->Revision = 0x1000;
  Image->SystemTable = &SystemTable_;
  Image->ImageCodeType = EfiBootServicesCode;
  Image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE Result = NewHandle(EFI_LOADED_IMAGE_PROTOCOL::Guid, Image.get());
  // Moving the unique_ptr keeps the object's address, so the interface installed just above stays
  // valid, owned by the handle.
  FindHandle(Result)->LoadedImage = std::move(Image);
  return Result;
}

// This goes through no Serve call and so leaves no log entry. An existing protocol gets the new
// interface but keeps its open records.
void SubstituteFirmware::AddProtocol(EFI_HANDLE H, const EFI_GUID &Protocol, void *Interface) {
  Handle *Target = FindHandle(H);
  if (Target == nullptr) {
    Violation() << "substitute firmware: AddProtocol on an unknown handle";
    return;
  }
  if (InstalledProtocol *Installed = FindInstalled(Target, Protocol)) {
    Installed->Interface = Interface;
    return;
  }
  Target->Protocols.push_back({Protocol, Interface, {}});
}

// An unknown handle is ignored. Open records go with the protocol, and removing the last protocol
// retires the handle.
void SubstituteFirmware::RemoveProtocol(EFI_HANDLE H, const EFI_GUID &Protocol) {
  Handle *Target = FindHandle(H);
  if (Target == nullptr) {
    return;
  }
  std::erase_if(Target->Protocols, [&](const InstalledProtocol &Installed) { return SameGuid(Installed.Guid, Protocol); });
  RetireIfEmpty(Target);
}

bool SubstituteFirmware::HandleExists(EFI_HANDLE H) const { return FindHandle(H) != nullptr; }

// Both an unknown handle and a missing protocol give nullptr.
void *SubstituteFirmware::FindProtocol(EFI_HANDLE H, const EFI_GUID &Protocol) const {
  InstalledProtocol *Installed = FindInstalled(FindHandle(H), Protocol);
  return Installed == nullptr ? nullptr : Installed->Interface;
}

std::vector<EFI_HANDLE> SubstituteFirmware::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Found;
  for (const auto &Candidate : Handles_) {
    if (FindInstalled(Candidate.get(), Protocol) != nullptr) {
      Found.push_back(AsEfiHandle(Candidate.get()));
    }
  }
  return Found;
}

// The records are returned as a copy, so later opens do not change the result.
std::vector<OpenRecord> SubstituteFirmware::OpenRecords(EFI_HANDLE H, const EFI_GUID &Protocol) const {
  InstalledProtocol *Installed = FindInstalled(FindHandle(H), Protocol);
  return Installed == nullptr ? std::vector<OpenRecord>{} : Installed->Opens;
}

// This counts records, not OpenCount: two merged by-driver opens count as one.
size_t SubstituteFirmware::ByDriverOpenCount() const {
  size_t Count = 0;
  for (const auto &Candidate : Handles_) {
    for (const InstalledProtocol &Installed : Candidate->Protocols) {
      Count += std::count_if(Installed.Opens.begin(), Installed.Opens.end(), HeldByDriver);
    }
  }
  return Count;
}

EFI_STATUS SubstituteFirmware::InstallProtocolInterface(EFI_HANDLE *H, const EFI_GUID *Protocol,
                                                        EFI_INTERFACE_TYPE Type, void *Interface) {
  return Serve(call::InstallProtocolInterface{H, Protocol, Type, Interface}, [&]() -> EFI_STATUS {
    if (H == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    // A null *H asks for a new handle, which is written back to the caller.
    if (*H == nullptr) {
      *H = NewHandle(*Protocol, Interface);
      return EFI_SUCCESS;
    }
    Handle *Target = FindHandle(*H);
    // Installing a GUID already on the handle is refused, unlike AddProtocol, which replaces it.
    if (Target == nullptr || FindInstalled(Target, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Target->Protocols.push_back({*Protocol, Interface, {}});
    return EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::UninstallProtocolInterface(EFI_HANDLE H, const EFI_GUID *Protocol, void *Interface) {
  return Serve(call::UninstallProtocolInterface{H, Protocol, Interface}, [&]() -> EFI_STATUS {
    Handle *Target = FindHandle(H);
    if (Target == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    InstalledProtocol *Installed = FindInstalled(Target, *Protocol);
    // The interface must match the installed pointer exactly.
    if (Installed == nullptr || Installed->Interface != Interface) {
      return EFI_NOT_FOUND;
    }
    // A driver still holds it: the caller has to stop that driver first.
    if (std::any_of(Installed->Opens.begin(), Installed->Opens.end(), HeldByDriver)) {
      return EFI_ACCESS_DENIED;
    }
    // This can retire the handle, after which H no longer resolves.
    RemoveProtocol(H, *Protocol);
    return EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::HandleProtocol(EFI_HANDLE H, const EFI_GUID *Protocol, void **Interface) {
  return Serve(call::HandleProtocol{H, Protocol, Interface}, [&]() -> EFI_STATUS {
    Handle *Target = FindHandle(H);
    if (Target == nullptr || Protocol == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    InstalledProtocol *Installed = FindInstalled(Target, *Protocol);
    *Interface = Installed == nullptr ? nullptr : Installed->Interface;
    return Installed == nullptr ? EFI_UNSUPPORTED : EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::OpenProtocol(EFI_HANDLE H, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE Agent,
                                            EFI_HANDLE Controller, uint32_t Attributes) {
  return Serve(call::OpenProtocol{H, Protocol, Interface, Agent, Controller, Attributes}, [&]() -> EFI_STATUS {
    Handle *Target = FindHandle(H);
    // A test open needs no Interface pointer and never writes to it.
    bool Testing = Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    if (Target == nullptr || Protocol == nullptr || (!Testing && Interface == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Testing) {
      *Interface = nullptr;
    }
    // Attributes must equal one listed value exactly; mixtures other than BY_DRIVER|EXCLUSIVE are
    // rejected.
    switch (Attributes) {
      case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
      case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
      case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
        break;
      case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      case EFI_OPEN_PROTOCOL_BY_DRIVER:
        // Opens that bind a driver name both sides, and both must exist.
        if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
        return EFI_UNSUPPORTED;
      default:
        return EFI_INVALID_PARAMETER;
    }
    InstalledProtocol *Installed = FindInstalled(Target, *Protocol);
    if (Installed == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // Only one agent can hold a protocol by driver. Another agent gets ACCESS_DENIED with a null
    // interface; the same agent gets ALREADY_STARTED and the interface, with no new record.
    if (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
      for (const OpenRecord &Open : Installed->Opens) {
        if (!HeldByDriver(Open)) {
          continue;
        }
        if (Open.Agent != Agent) {
          return EFI_ACCESS_DENIED;
        }
        *Interface = Installed->Interface;
        return EFI_ALREADY_STARTED;
      }
    }
    if (!Testing) {
      *Interface = Installed->Interface;
    }
    // An identical agent, controller and attributes merge into one record: two GET opens by one
    // agent leave a single record with OpenCount 2.
    for (OpenRecord &Open : Installed->Opens) {
      if (Open.Agent == Agent && Open.Controller == Controller && Open.Attributes == Attributes) {
        Open.OpenCount += 1;
        return EFI_SUCCESS;
      }
    }
    Installed->Opens.push_back({Agent, Controller, Attributes, 1});
    return EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::CloseProtocol(EFI_HANDLE H, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                                             EFI_HANDLE Controller) {
  return Serve(call::CloseProtocol{H, Protocol, Agent, Controller}, [&]() -> EFI_STATUS {
    Handle *Target = FindHandle(H);
    if (Target == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    InstalledProtocol *Installed = FindInstalled(Target, *Protocol);
    if (Installed == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Every record of this agent and controller goes, whatever its attributes or count, so one
    // close undoes any number of opens.
    size_t Removed = std::erase_if(
        Installed->Opens, [&](const OpenRecord &Open) { return Open.Agent == Agent && Open.Controller == Controller; });
    return Removed == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                  void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  return Serve(call::LocateHandleBuffer{SearchType, Protocol, SearchKey, NoHandles, Buffer}, [&]() -> EFI_STATUS {
    if (NoHandles == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> Found;
    // Other search types, such as ByRegisterNotify, are unsupported.
    if (SearchType == AllHandles) {
      for (const auto &Candidate : Handles_) {
        Found.push_back(AsEfiHandle(Candidate.get()));
      }
    } else if (SearchType == ByProtocol) {
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      Found = HandlesWith(*Protocol);
    } else {
      return EFI_UNSUPPORTED;
    }
    // No match returns NOT_FOUND without allocating, leaving both outputs untouched.
    if (Found.empty()) {
      return EFI_NOT_FOUND;
    }
    // A pool block like any other: the caller frees it with FreePool.
    auto *List = static_cast<EFI_HANDLE *>(AllocateTracked(Found.size() * sizeof(EFI_HANDLE)));
    if (List == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::copy(Found.begin(), Found.end(), List);
    *NoHandles = Found.size();
    *Buffer = List;
    return EFI_SUCCESS;
  });
}

// The first handle in creation order that carries the protocol wins; Registration only reaches the
// call record.
EFI_STATUS SubstituteFirmware::LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface) {
  return Serve(call::LocateProtocol{Protocol, Registration, Interface}, [&]() -> EFI_STATUS {
    if (Protocol == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &Candidate : Handles_) {
      if (InstalledProtocol *Installed = FindInstalled(Candidate.get(), *Protocol)) {
        *Interface = Installed->Interface;
        return EFI_SUCCESS;
      }
    }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  });
}

}  // namespace substitute
