// The firmware test's probe: an EFI application that U-Boot starts after
// sectorgate.efi and recordpost.efi. It drives both drivers through the
// firmware's own services and prints one line per check ("ok   ..." or
// "FAIL ..."), the writes it made, a few facts for the readable transcript
// and a summary line that the host test requires.
#include "firmware_test/common/console.h"
#include "firmware_test/probe/controller_checks.h"
#include "firmware_test/probe/hub_checks.h"
#include "firmware_test/probe/transfer_checks.h"
#include "support/service_tables.h"

namespace {

// sectorgate: controllers, transfers on the data disk, then a reconnect.
void RunDiskChecks() {
  DATA_DISK Disk{};
  if (!RunControllerChecks(&Disk) || !PrepareTransferChecks(Disk)) {
    return;
  }
  RunRandomTransferChecks(Disk);
  RunTransferEdgeChecks(Disk);
  if (RunReconnectChecks(&Disk)) {
    Line Out;
    Check(Out, ReadMatchesModel(Disk, 777, 5000))
        .Text("after the reconnect ReadDisk of 5000 bytes at 777 matches the model")
        .End();
  }
  PrintTransferFacts();
}

}  // namespace

// Runs every check and always succeeds: the lines carry the verdict.
extern "C" EFI_STATUS EFIAPI ProbeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CaptureServiceTables(ImageHandle, SystemTable);
  ConsoleAttach(SystemTable->ConOut);
  Line Out;
  Out.Text("probe: start").End();
  RunDiskChecks();
  RunHubChecks();
  // console_lines.summary("probe")
  Out.Text("probe summary: passed ").Decimal(ChecksPassed()).Text(", failed ").Decimal(ChecksFailed()).End();
  return EFI_SUCCESS;
}
