/*
 * Finds the single removable, whole-disk Block I/O with 2048-byte blocks, installs on it a Disk
 * Info interface that refuses every call, and, after the connects, reports what sectorgate's gate
 * did on each kind of disc. Both disc checks read the sector-17 counts that the taps keep, so the
 * drive's Block I/O must be tapped before the connects; an untapped interface reports a count of
 * zero and fails. The plain-disc check also calls sectorgate's Supported and Start once more, then
 * asks boot services whether sectorgate still holds the drive's Block I/O open.
 */
#include "firmware_test/client/optical_checks.h"

#include "firmware_test/client/client_protocols.h"
#include "firmware_test/client/taps.h"
#include "firmware_test/common/console.h"
#include "firmware_test/common/handle_lookup.h"
#include "firmware_test/common/peer_protocols.h"
#include "support/efi/block_io.h"
#include "support/efi/presence_protocols.h"
#include "support/service_tables.h"

namespace {

// Only a drive with exactly this block size is taken as the optical drive.
constexpr uint32_t kCdSectorSize = 2048;

// Every member returns EFI_UNSUPPORTED, so nothing can learn anything about the drive through this
// interface.
EFI_STATUS EFIAPI DiskInfoInquiry(CLIENT_DISK_INFO_PROTOCOL *, void *, uint32_t *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DiskInfoIdentify(CLIENT_DISK_INFO_PROTOCOL *, void *, uint32_t *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DiskInfoSenseData(CLIENT_DISK_INFO_PROTOCOL *, void *, uint32_t *, uint8_t *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DiskInfoWhichIde(CLIENT_DISK_INFO_PROTOCOL *, uint32_t *, uint32_t *) { return EFI_UNSUPPORTED; }

// The interface lives for as long as the application does; RemoveDiskInfo must pass this same
// address for the uninstall to find it.
CLIENT_DISK_INFO_PROTOCOL gDiskInfo = {
    CLIENT_DISK_INFO_USB_INTERFACE, DiskInfoInquiry, DiskInfoIdentify, DiskInfoSenseData, DiskInfoWhichIde,
};

// What the gate's reads of sector 17 came to, as a check line.
void ReportBootRecordReads(const EFI_BLOCK_IO_PROTOCOL *BlockIo, const char *Expectation, bool Passed) {
  // All-zero counts come back for an untapped Block I/O, and a zero count fails the check.
  BOOT_RECORD_READS Reads = BootRecordReadsOf(BlockIo);
  Line Out;
  // Passes only when the caller's test holds, the gate read sector 17 at least once, its last read
  // succeeded, and its last buffer met IoAlign (a misalignment of 0).
  Check(Out, Passed && Reads.Count > 0 && !EFI_ERROR(Reads.LastStatus) && Reads.LastMisalignment == 0)
      .Text(Expectation)
      .Text("; sector 17 read ")
      .Decimal(Reads.Count)
      .Text(" times by the gate, last status ")
      .Status(Reads.LastStatus)
      .Text(", buffer ")
      .Decimal(Reads.LastMisalignment)
      .Text(" bytes off IoAlign ")
      .Decimal(BlockIo->Media->IoAlign)
      .End();
}

// Whether sectorgate's binding has Block I/O on Drive open BY_DRIVER.
bool SectorGateHoldsBlockIo(EFI_HANDLE Drive, EFI_HANDLE SectorGate) {
  CLIENT_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // The entry array is allocated by boot services and freed below; it is read through the client's
  // own entry layout.
  if (EFI_ERROR(gBootServices->OpenProtocolInformation(
          Drive, &EFI_BLOCK_IO_PROTOCOL::Guid, reinterpret_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **>(&Entries),
          &Count))) {
    return false;
  }
  bool Held = false;
  // The loop goes on after a match; Held stays true once any entry opened BY_DRIVER belongs to
  // sectorgate.
  for (UINTN Index = 0; Index < Count; ++Index) {
    Held = Held || ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
                    Entries[Index].AgentHandle == SectorGate);
  }
  if (Entries != nullptr) {
    gBootServices->FreePool(Entries);
  }
  return Held;
}

}  // namespace

EFI_HANDLE FindOpticalDrive() {
  HANDLE_LIST Controllers = HandlesWith(EFI_BLOCK_IO_PROTOCOL::Guid);
  EFI_HANDLE Drive = nullptr;
  uint64_t Found = 0;
  // Every match is counted: with 0 matches, or 2 or more, null is returned, even though Drive
  // holds the last match.
  for (UINTN Index = 0; Index < Controllers.Count; ++Index) {
    auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Controllers.Handles[Index]);
    const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
    // LogicalPartition 0 leaves out partition handles; RemovableMedia leaves out fixed disks.
    if (Media->BlockSize == kCdSectorSize && Media->LogicalPartition == 0 && Media->RemovableMedia != 0) {
      Drive = Controllers.Handles[Index];
      ++Found;
    }
  }
  FreeHandles(&Controllers);
  Line Out;
  Check(Out, Found == 1)
      .Text("found ")
      .Decimal(Found)
      .Text(" removable whole-disk Block I/O with 2048-byte blocks (the USB CD)")
      .End();
  return Found == 1 ? Drive : nullptr;
}

bool InstallDiskInfo(EFI_HANDLE Drive) {
  EFI_STATUS Status =
      gBootServices->InstallProtocolInterface(&Drive, &EFI_DISK_INFO_PROTOCOL::Guid, EFI_NATIVE_INTERFACE, &gDiskInfo);
  Line Out;
  // The check also requires that no Disk I/O is on the drive yet, but the return value reflects
  // only the install status.
  Check(Out, !EFI_ERROR(Status) && ProtocolOn<PEER_DISK_IO_PROTOCOL>(Drive) == nullptr)
      .Text("Disk Info installed on the USB CD before any connect: status ")
      .Status(Status)
      .End();
  return !EFI_ERROR(Status);
}

void RemoveDiskInfo(EFI_HANDLE Drive) {
  // The uninstall status is ignored.
  gBootServices->UninstallProtocolInterface(Drive, &EFI_DISK_INFO_PROTOCOL::Guid, &gDiskInfo);
}

void CheckBootableDisc(EFI_HANDLE Drive) {
  auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Drive);
  auto *DiskIo = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Drive);
  // The check passes only when Disk I/O appeared, and the text chosen says which outcome happened.
  ReportBootRecordReads(BlockIo, DiskIo != nullptr ? "El Torito disc: the gate let sectorgate start, Disk I/O installed"
                                                   : "El Torito disc: refused, no Disk I/O",
                        DiskIo != nullptr);
}

void CheckPlainDisc(EFI_HANDLE Drive, EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Drive);
  bool NoDiskIo = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Drive) == nullptr;
  ReportBootRecordReads(BlockIo,
                        NoDiskIo ? "plain ISO 9660 disc: refused, no Disk I/O" : "plain ISO 9660 disc: Disk I/O installed",
                        NoDiskIo);

  // These defaults fail the check when there is no binding: Supported stays EFI_NOT_FOUND and
  // Start stays EFI_SUCCESS.
  EFI_STATUS Supported = EFI_NOT_FOUND;
  EFI_STATUS Start = EFI_SUCCESS;
  if (Binding != nullptr) {
    // Both calls pass a null remaining device path and go straight to the binding, not through
    // ConnectController.
    Supported = Binding->Supported(Binding, Drive, nullptr);
    Start = Binding->Start(Binding, Drive, nullptr);
  }
  // Without a binding, only the absence of Disk I/O is tested; with one, sectorgate must also hold
  // no BY_DRIVER open of Block I/O after the extra Start.
  bool Clean = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Drive) == nullptr &&
               (Binding == nullptr || !SectorGateHoldsBlockIo(Drive, Binding->DriverBindingHandle));
  Line Out;
  Check(Out, Binding != nullptr && Supported == EFI_SUCCESS && Start == EFI_NOT_FOUND && Clean)
      .Text("plain ISO 9660 disc: sectorgate's Supported status ")
      .Status(Supported)
      .Text(", Start status ")
      .Status(Start)
      .Text(Clean ? ", nothing left installed or open" : ", Disk I/O installed or Block I/O left open")
      .End();
}
