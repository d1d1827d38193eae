/*
 * Checks the volumes that client drivers produced on Disk I/O, apart from the boot volume.
 * CheckClientVolumes lists the Simple File System handles and skips the boot device and any volume
 * whose Disk I/O no client driver holds. For each remaining volume it prints a description and
 * runs ReadPass; when that passes and Reconnect restores the same driver, it runs a second
 * ReadPass. ReadPass taps Disk I/O around ReadEveryFile and reports both the file walk and the
 * tap's counts. The other entry points prepare the firmware beforehand or count volumes, and every
 * handle list is freed before they return.
 */
#include "firmware_test/client/volume_checks.h"

#include "firmware_test/client/client_drivers.h"
#include "firmware_test/client/client_protocols.h"
#include "firmware_test/client/taps.h"
#include "firmware_test/client/volume_reader.h"
#include "firmware_test/common/console.h"
#include "firmware_test/common/handle_lookup.h"
#include "firmware_test/common/peer_protocols.h"
#include "support/byte_compare.h"
#include "support/efi/block_io.h"
#include "support/service_tables.h"

namespace {

using FILE_SYSTEM = CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL;

// True only when both strings hold the same characters and end at the same place; the loop stops
// at A's end or the first difference, e.g. "ab" against "abc" stops with '\0' facing 'c' and gives
// false.
bool SameText(const char *A, const char *B) {
  while (*A != '\0' && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

// One line that says what the volume sits on, for the host to match
// (console_lines.VOLUME).
void DescribeVolume(uint64_t Volume, const char *Driver, const EFI_BLOCK_IO_MEDIA *Media) {
  Line Out;
  // LastBlock is the index of the last block, so the count printed is one more: LastBlock 2047
  // prints 2048 blocks.
  Out.Text("volume ")
      .Decimal(Volume)
      .Text(" driver ")
      .Text(Driver)
      .Text(" block-size ")
      .Decimal(Media->BlockSize)
      .Text(" blocks ")
      .Decimal(Media->LastBlock + 1)
      .Text(" io-align ")
      .Decimal(Media->IoAlign)
      .Text(" partition ")
      .Decimal(Media->LogicalPartition)
      .Text(" removable ")
      .Decimal(Media->RemovableMedia)
      .End();
}

// Reads every file with ReadDisk tapped, and reports what that took.
bool ReadPass(EFI_HANDLE Handle, uint64_t Volume, uint64_t Pass, const char *Driver) {
  // Any of the three may be null; a null FileSystem or BlockIo stops the && chain below before
  // TapDiskIo is called, so nothing is tapped and nothing needs untapping.
  auto *FileSystem = ProtocolOn<FILE_SYSTEM>(Handle);
  auto *DiskIo = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Handle);
  auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle);
  bool Tapped = FileSystem != nullptr && BlockIo != nullptr && TapDiskIo(DiskIo, BlockIo->Media);
  // These stay zero when the tap fails, so the lines below still print, with zeros.
  READ_TALLY Tally{};
  DISK_COUNTS Used{};
  if (Tapped) {
    Tally = ReadEveryFile(FileSystem, Volume, Pass);
    Used = DiskCountsOf(DiskIo);
    UntapDiskIo(DiskIo);
  }
  // Besides no failures, a pass needs at least one file and at least one ReadDisk call, so an
  // empty volume fails, as does one whose reads never went through the tapped Disk I/O.
  bool Passed = Tapped && Tally.Failures == 0 && Tally.Files > 0 && Used.Calls > 0;
  // Both lines share one builder, since End leaves it empty; the pass-stats line is plain output
  // and is not counted as a check.
  Line Out;
  Check(Out, Passed)
      .Text("volume ")
      .Decimal(Volume)
      .Text(" pass ")
      .Decimal(Pass)
      .Text(": ")
      .Text(Driver)
      .Text(" read ")
      .Decimal(Tally.Files)
      .Text(" files (")
      .Decimal(Tally.Bytes)
      .Text(" bytes) with ")
      .Decimal(Used.Calls)
      .Text(" ReadDisk calls through sectorgate, ")
      .Decimal(Tally.Failures)
      .Text(" failures")
      .End();
  // console_lines.PASS_STATS
  Out.Text("pass-stats ")
      .Decimal(Volume)
      .Text(" ")
      .Decimal(Pass)
      .Text(" files ")
      .Decimal(Tally.Files)
      .Text(" directories ")
      .Decimal(Tally.Directories)
      .Text(" file-bytes ")
      .Decimal(Tally.Bytes)
      .Text(" readdisk-calls ")
      .Decimal(Used.Calls)
      .Text(" readdisk-bytes ")
      .Decimal(Used.Bytes)
      .Text(" partial-block-calls ")
      .Decimal(Used.PartialCalls)
      .Text(" off-ioalign-calls ")
      .Decimal(Used.MisalignedCalls)
      .Text(" device-requests ")
      .Decimal(Used.Device.Requests)
      .End();
  return Passed;
}

// Disconnects everything from the volume's controller and connects it again;
// true when the same client driver holds a fresh Disk I/O afterwards.
bool Reconnect(EFI_HANDLE Handle, uint64_t Volume, const char *Driver) {
  // A null driver and child handle ask the firmware to stop every driver managing the controller;
  // Gone then requires both the Disk I/O and the file system to have left the handle.
  EFI_STATUS Status = gBootServices->DisconnectController(Handle, nullptr, nullptr);
  bool Gone = ProtocolOn<PEER_DISK_IO_PROTOCOL>(Handle) == nullptr && ProtocolOn<FILE_SYSTEM>(Handle) == nullptr;
  Line Out;
  // This check counts in the tally but does not decide the return value, which rests on the
  // reconnect alone.
  Check(Out, !EFI_ERROR(Status) && Gone)
      .Text("volume ")
      .Decimal(Volume)
      .Text(": DisconnectController status ")
      .Status(Status)
      .Text(Gone ? ", Disk I/O and the file system gone" : ", Disk I/O or the file system still there")
      .End();

  // The last argument, 1, requests a recursive connect.
  Status = gBootServices->ConnectController(Handle, nullptr, nullptr, 1);
  const char *Holder = ClientDriverHoldingDiskIo(Handle);
  // Back requires the holder to be the same driver, compared by name, that held Disk I/O before,
  // and a file system on the handle again; a different client driver taking the Disk I/O fails it.
  bool Back = Holder != nullptr && SameText(Holder, Driver) && ProtocolOn<FILE_SYSTEM>(Handle) != nullptr;
  Check(Out, !EFI_ERROR(Status) && Back)
      .Text("volume ")
      .Decimal(Volume)
      .Text(": ConnectController status ")
      .Status(Status)
      .Text(Back ? ", Disk I/O back and held BY_DRIVER by " : ", no Disk I/O held by ")
      .Text(Driver)
      .End();
  return !EFI_ERROR(Status) && Back;
}

}  // namespace

void RemoveFirmwareFileSystems(EFI_HANDLE Keep) {
  // Handles are listed once, before any uninstall, so removing interfaces does not change the list
  // being walked.
  HANDLE_LIST Volumes = HandlesWith(FILE_SYSTEM::Guid);
  uint64_t Removed = 0;
  uint64_t Refused = 0;
  for (UINTN Index = 0; Index < Volumes.Count; ++Index) {
    EFI_HANDLE Handle = Volumes.Handles[Index];
    if (Handle == Keep) {
      continue;
    }
    EFI_STATUS Status =
        gBootServices->UninstallProtocolInterface(Handle, &FILE_SYSTEM::Guid, ProtocolOn<FILE_SYSTEM>(Handle));
    // The conditional selects which counter is incremented: a failed uninstall counts as refused,
    // a successful one as removed.
    ++(EFI_ERROR(Status) ? Refused : Removed);
  }
  FreeHandles(&Volumes);
  Line Out;
  // Passes when nothing was refused, including when no handle besides Keep had a file system.
  Check(Out, Refused == 0)
      .Text("U-Boot's own file system taken off ")
      .Decimal(Removed)
      .Text(" volumes (the boot volume keeps it), ")
      .Decimal(Refused)
      .Text(" refused")
      .End();
}

void TapEveryController() {
  HANDLE_LIST Controllers = HandlesWith(EFI_BLOCK_IO_PROTOCOL::Guid);
  bool All = true;
  for (UINTN Index = 0; Index < Controllers.Count; ++Index) {
    auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Controllers.Handles[Index]);
    // TapBlockIo comes before All in the chain, so every controller is still tapped after one
    // fails; All only records that some tap failed.
    All = BlockIo != nullptr && TapBlockIo(BlockIo) && All;
  }
  Line Out;
  // An empty controller list fails the check even though no tap failed.
  Check(Out, All && Controllers.Count > 0)
      .Text("ReadBlocks tapped on ")
      .Decimal(Controllers.Count)
      .Text(" Block I/O controllers")
      .End();
  FreeHandles(&Controllers);
}

void ConnectEveryController() {
  HANDLE_LIST Controllers = HandlesWith(EFI_BLOCK_IO_PROTOCOL::Guid);
  // Statuses are ignored and the line below is not a check, so a controller that fails to connect
  // is not reported here.
  for (uint32_t Round = 0; Round < 2; ++Round) {
    for (UINTN Index = 0; Index < Controllers.Count; ++Index) {
      gBootServices->ConnectController(Controllers.Handles[Index], nullptr, nullptr, 1);
    }
  }
  Line Out;
  Out.Text("connected ").Decimal(Controllers.Count).Text(" Block I/O controllers, twice").End();
  FreeHandles(&Controllers);
}

uint64_t CheckClientVolumes(EFI_HANDLE BootDevice) {
  HANDLE_LIST Volumes = HandlesWith(FILE_SYSTEM::Guid);
  uint64_t Count = 0;
  for (UINTN Index = 0; Index < Volumes.Count; ++Index) {
    EFI_HANDLE Handle = Volumes.Handles[Index];
    // The boot device is skipped before any check, so it takes no volume number and is not in the
    // count returned.
    if (Handle == BootDevice) {
      continue;
    }
    const char *Driver = ClientDriverHoldingDiskIo(Handle);
    auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle);
    Line Out;
    // The number printed is the position in the handle list, not the volume number: with the list
    // boot, A without a client driver, B with one, B is reported as handle 2 and becomes volume 1.
    Check(Out, Driver != nullptr && BlockIo != nullptr)
        .Text("file system on handle ")
        .Decimal(Index)
        .Text(": its Disk I/O is held BY_DRIVER by ")
        .Text(Driver != nullptr ? Driver : "no client driver")
        .End();
    if (Driver == nullptr || BlockIo == nullptr) {
      continue;
    }
    // Volume numbers start at 1; the return counts every volume that got this far, whatever its
    // passes gave.
    uint64_t Volume = ++Count;
    DescribeVolume(Volume, Driver, BlockIo->Media);
    // && keeps Reconnect from running after a failed first pass, and the second pass runs only
    // after a clean first pass and a reconnect to the same driver.
    if (ReadPass(Handle, Volume, 1, Driver) && Reconnect(Handle, Volume, Driver)) {
      ReadPass(Handle, Volume, 2, Driver);
    }
  }
  FreeHandles(&Volumes);
  return Count;
}

uint64_t VolumesBesides(EFI_HANDLE BootDevice) {
  // An empty list from HandlesWith gives 0.
  HANDLE_LIST Volumes = HandlesWith(FILE_SYSTEM::Guid);
  uint64_t Count = 0;
  for (UINTN Index = 0; Index < Volumes.Count; ++Index) {
    Count += Volumes.Handles[Index] != BootDevice ? 1 : 0;
  }
  FreeHandles(&Volumes);
  return Count;
}
