// ConnectController and DisconnectController: drive the bindings of UEFI
// drivers as a firmware's dispatcher would, without recursion into children.
#include <algorithm>

#include "substitute/firmware_internals.h"

namespace substitute {

// Success means that at least one Start succeeded. Recursive only reaches the call record; child
// handles are not connected.
EFI_STATUS SubstituteFirmware::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  return Serve(
      call::ConnectController{Controller, DriverImageHandles, RemainingDevicePath, Recursive}, [&]() -> EFI_STATUS {
        if (FindHandle(Controller) == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        // Collected first: a Start may install protocols and grow the database.
        std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Bindings;
        auto Consider = [&](EFI_HANDLE Image) {
          auto *Binding =
              static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(FindProtocol(Image, EFI_DRIVER_BINDING_PROTOCOL::Guid));
          if (Binding != nullptr) {
            Bindings.push_back(Binding);
          }
        };
        if (DriverImageHandles != nullptr) {
          // The list ends at its first null entry; images that carry no driver binding are
          // skipped.
          for (EFI_HANDLE *Image = DriverImageHandles; *Image != nullptr; ++Image) {
            Consider(*Image);
          }
        } else {
          // Without a list, the bindings come in handle creation order.
          for (EFI_HANDLE Image : HandlesWith(EFI_DRIVER_BINDING_PROTOCOL::Guid)) {
            Consider(Image);
          }
        }
        // Highest Version goes first, and stable_sort keeps discovery order among equal versions:
        // versions 0x10, 0x20, 0x10 run as 0x20, then the two 0x10 bindings in their found order.
        std::stable_sort(Bindings.begin(), Bindings.end(),
                         [](const auto *A, const auto *B) { return A->Version > B->Version; });

        bool AnyStarted = false;
        for (EFI_DRIVER_BINDING_PROTOCOL *Binding : Bindings) {
          // Every binding that reports support is started, not just the first, and a failed Start
          // does not stop the rest.
          if (EFI_ERROR(Binding->Supported(Binding, Controller, RemainingDevicePath))) {
            continue;
          }
          if (!EFI_ERROR(Binding->Start(Binding, Controller, RemainingDevicePath))) {
            AnyStarted = true;
          }
        }
        // NOT_FOUND also covers the case of no bindings at all.
        return AnyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
      });
}

// ChildHandle only reaches the call record; each Stop is asked to stop the whole controller with
// no children.
EFI_STATUS SubstituteFirmware::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle,
                                                    EFI_HANDLE ChildHandle) {
  return Serve(call::DisconnectController{Controller, DriverImageHandle, ChildHandle}, [&]() -> EFI_STATUS {
    Handle *Target = FindHandle(Controller);
    if (Target == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The drivers managing the controller are the agents of its by-driver opens.
    std::vector<EFI_HANDLE> Agents;
    // Agents come in protocol-then-open order, each named only once, even if it holds several
    // by-driver opens.
    for (const InstalledProtocol &Installed : Target->Protocols) {
      for (const OpenRecord &Open : Installed.Opens) {
        // A null DriverImageHandle selects every driver holding the controller.
        bool Wanted = DriverImageHandle == nullptr || Open.Agent == DriverImageHandle;
        if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Wanted &&
            std::find(Agents.begin(), Agents.end(), Open.Agent) == Agents.end()) {
          Agents.push_back(Open.Agent);
        }
      }
    }
    EFI_STATUS FirstFailure = EFI_SUCCESS;
    for (EFI_HANDLE Agent : Agents) {
      auto *Binding =
          static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(FindProtocol(Agent, EFI_DRIVER_BINDING_PROTOCOL::Guid));
      // An agent without a driver binding is skipped, so its opens stay in place.
      if (Binding == nullptr) {
        continue;
      }
      EFI_STATUS Status = Binding->Stop(Binding, Controller, 0, nullptr);
      if (EFI_ERROR(Status) && !EFI_ERROR(FirstFailure)) {
        FirstFailure = Status;
      }
    }
    // Every agent is stopped even after a failure. Only the first error is returned, and the
    // result is success when no agent was found.
    return FirstFailure;
  });
}

}  // namespace substitute
