/*
 * Picks the first of all driver bindings whose Version equals kSectorGateBindingVersion and whose
 * ImageHandle and DriverBindingHandle both equal the handle it was found on.
 */
#include "firmware_test/common/sectorgate_binding.h"

#include "firmware_test/common/handle_lookup.h"

namespace {

constexpr uint32_t kSectorGateBindingVersion = 0x0A;

}  // namespace

EFI_DRIVER_BINDING_PROTOCOL *FindSectorGateBinding() {
  HANDLE_LIST Bindings = HandlesWith(EFI_DRIVER_BINDING_PROTOCOL::Guid);
  EFI_DRIVER_BINDING_PROTOCOL *Found = nullptr;
  // The Found test ends the loop at the first match.
  for (UINTN Index = 0; Index < Bindings.Count && Found == nullptr; ++Index) {
    auto *Binding = ProtocolOn<EFI_DRIVER_BINDING_PROTOCOL>(Bindings.Handles[Index]);
    if (Binding != nullptr && Binding->Version == kSectorGateBindingVersion &&
        Binding->ImageHandle == Bindings.Handles[Index] && Binding->DriverBindingHandle == Bindings.Handles[Index]) {
      Found = Binding;
    }
  }
  FreeHandles(&Bindings);
  return Found;
}
