#include "test_support/fresh_hub.h"

#include <cstring>

#include "recordpost/entry_point.h"

namespace test_support {

StartedHub StartFreshHub(substitute::SubstituteFirmware &Firmware) {
  std::memset(static_cast<void *>(&gHubInstance), 0, sizeof(gHubInstance));
  EFI_HANDLE Image = Firmware.NewImageHandle();
  EFI_STATUS Status = RecordPostEntryPoint(Image, Firmware.SystemTable());
  auto *Hub =
      static_cast<EFI_DATA_HUB_PROTOCOL *>(Firmware.FindProtocol(gHubInstance.Handle, EFI_DATA_HUB_PROTOCOL::Guid));
  return {Status, Hub, Image};
}

}  // namespace test_support
