/*
 * Runs InitializeHub on gHubInstance, then looks up the data hub interface the firmware now holds
 * on the instance's handle.
 */
#include "test_support/fresh_hub.h"

namespace test_support {

StartedHub StartFreshHub(substitute::SubstituteFirmware &Firmware) {
  EFI_STATUS Status = InitializeHub(&gHubInstance);
  auto *Hub =
      static_cast<EFI_DATA_HUB_PROTOCOL *>(Firmware.FindProtocol(gHubInstance.Handle, EFI_DATA_HUB_PROTOCOL::Guid));
  return {Status, Hub};
}

}  // namespace test_support
