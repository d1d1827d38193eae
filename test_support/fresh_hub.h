// A data hub as a fresh load of recordpost leaves it: gHubInstance readied by
// the routine the driver's entry point runs, on the live firmware. Set what
// start-up reads (for instance Firmware.SetHighMonotonicCount) before
// starting the hub.
//
//   substitute::SubstituteFirmware Firmware;
//   test_support::StartedHub Started = test_support::StartFreshHub(Firmware);
//   ASSERT_EQ(Started.Status, EFI_SUCCESS);
//   Started.Hub->LogData(Started.Hub, ...);
#pragma once

#include "recordpost/hub_instance.h"
#include "substitute/substitute_firmware.h"

namespace test_support {

struct StartedHub {
  // What InitializeHub returned.
  EFI_STATUS Status;
  // The interface installed on the hub's handle; null when none was.
  EFI_DATA_HUB_PROTOCOL *Hub;
};

StartedHub StartFreshHub(substitute::SubstituteFirmware &Firmware);

}  // namespace test_support
