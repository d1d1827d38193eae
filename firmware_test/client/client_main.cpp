// The firmware test's client application: it lets file-system drivers that
// nobody here wrote (Debian's refind package) read real volumes through
// sectorgate's Disk I/O in U-Boot, and prints one line per check ("ok   ..."
// or "FAIL ..."), one line per file read (path, size, CRC-32) for the host
// to compare with what it wrote, and a summary line.
//
// U-Boot passes the boot script's bootargs as load options; they name what
// this machine is for:
//   disks     sectorgate loaded; every volume is read, reconnected, read again
//             and timed (measurements.h)
//   control   sectorgate not loaded; the same drivers must produce no volume
//   eltorito  sectorgate loaded, a USB CD with an El Torito boot record
//   plain-cd  sectorgate loaded, a USB CD with a plain ISO 9660 file system
#include "firmware_test/client/client_drivers.h"
#include "firmware_test/client/measurements.h"
#include "firmware_test/client/optical_checks.h"
#include "firmware_test/client/taps.h"
#include "firmware_test/client/volume_checks.h"
#include "firmware_test/client/volume_reader.h"
#include "firmware_test/common/console.h"
#include "firmware_test/common/handle_lookup.h"
#include "firmware_test/common/peer_protocols.h"
#include "firmware_test/common/sectorgate_binding.h"
#include "support/efi/block_io.h"
#include "support/efi/loaded_image.h"
#include "support/service_tables.h"

namespace {

enum MODE : uint32_t { kUnknownMode, kDisks, kControl, kElTorito, kPlainCd };

// The mode named by the load options (UCS-2, possibly without a terminator).
MODE ModeOf(const EFI_LOADED_IMAGE_PROTOCOL *Self) {
  struct NAMED_MODE {
    const char *Name;
    MODE Mode;
  };
  static const NAMED_MODE kModes[] = {
      {"disks", kDisks}, {"control", kControl}, {"eltorito", kElTorito}, {"plain-cd", kPlainCd}};
  const auto *Options = static_cast<const CHAR16 *>(Self->LoadOptions);
  uint32_t Length = Options != nullptr ? Self->LoadOptionsSize / sizeof(CHAR16) : 0;
  while (Length > 0 && (Options[Length - 1] == 0 || Options[Length - 1] == u' ')) {
    --Length;
  }
  for (const NAMED_MODE &Named : kModes) {
    uint32_t Index = 0;
    while (Index < Length && Named.Name[Index] != '\0' && Options[Index] == static_cast<CHAR16>(Named.Name[Index])) {
      ++Index;
    }
    if (Index == Length && Named.Name[Index] == '\0') {
      return Named.Mode;
    }
  }
  return kUnknownMode;
}

// Handles that carry Disk I/O, from anyone.
uint64_t ControllersWithDiskIo() {
  HANDLE_LIST Handles = HandlesWith(PEER_DISK_IO_PROTOCOL::Guid);
  uint64_t Count = Handles.Count;
  FreeHandles(&Handles);
  return Count;
}

bool CheckSectorGate(bool Expected) {
  bool Present = FindSectorGateBinding() != nullptr;
  Line Out;
  Check(Out, Present == Expected)
      .Text(Present ? "sectorgate is loaded" : "sectorgate is not loaded")
      .Text(Expected ? "" : " (the control machine)")
      .End();
  return Present == Expected;
}

// Loads the client drivers after U-Boot's own file systems are gone, then
// connects every controller.
bool StartClients(EFI_HANDLE ImageHandle, EFI_HANDLE BootDevice) {
  RemoveFirmwareFileSystems(BootDevice);
  if (!LoadClientDrivers(ImageHandle)) {
    return false;
  }
  ConnectEveryController();
  return true;
}

void RunDisks(EFI_HANDLE ImageHandle, EFI_HANDLE BootDevice) {
  if (!CheckSectorGate(true)) {
    return;
  }
  TapEveryController();
  if (!StartClients(ImageHandle, BootDevice)) {
    return;
  }
  uint64_t Volumes = CheckClientVolumes(BootDevice);
  // The count that the control machine expects to be 0 sees them here.
  uint64_t Opens = OpensByClientDrivers();
  Line Out;
  Check(Out, Volumes > 0 && Opens >= Volumes)
      .Text("client drivers produced ")
      .Decimal(Volumes)
      .Text(" volumes over Disk I/O and hold ")
      .Decimal(Opens)
      .Text(" protocols BY_DRIVER")
      .End();
  RunMeasurements(BootDevice);
}

void RunControl(EFI_HANDLE ImageHandle, EFI_HANDLE BootDevice) {
  if (!CheckSectorGate(false) || !StartClients(ImageHandle, BootDevice)) {
    return;
  }
  uint64_t DiskIo = ControllersWithDiskIo();
  uint64_t Opens = OpensByClientDrivers();
  uint64_t Volumes = VolumesBesides(BootDevice);
  Line Out;
  Check(Out, DiskIo == 0 && Opens == 0 && Volumes == 0)
      .Text("without sectorgate: ")
      .Decimal(DiskIo)
      .Text(" controllers with Disk I/O, ")
      .Decimal(Opens)
      .Text(" protocols held BY_DRIVER by client drivers, ")
      .Decimal(Volumes)
      .Text(" volumes besides the boot volume")
      .End();
}

void RunOpticalDrive(EFI_HANDLE ImageHandle, EFI_HANDLE BootDevice, bool Bootable) {
  EFI_DRIVER_BINDING_PROTOCOL *SectorGate = FindSectorGateBinding();
  if (!CheckSectorGate(true)) {
    return;
  }
  EFI_HANDLE Drive = FindOpticalDrive();
  if (Drive == nullptr) {
    return;
  }
  TapEveryController();
  if (!InstallDiskInfo(Drive)) {
    return;
  }
  if (StartClients(ImageHandle, BootDevice)) {
    if (Bootable) {
      CheckBootableDisc(Drive);
    } else {
      CheckPlainDisc(Drive, SectorGate);
    }
    uint64_t Volumes = CheckClientVolumes(BootDevice);
    uint64_t Expected = Bootable ? 1 : 0;
    Line Out;
    Check(Out, Volumes == Expected)
        .Text("client drivers produced ")
        .Decimal(Volumes)
        .Text(" volumes over Disk I/O, ")
        .Decimal(Expected)
        .Text(" expected")
        .End();
  }
  RemoveDiskInfo(Drive);
}

}  // namespace

// Runs the checks of the mode and always succeeds: the lines carry the verdict.
extern "C" EFI_STATUS EFIAPI ClientEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CaptureServiceTables(ImageHandle, SystemTable);
  ConsoleAttach(SystemTable->ConOut);
  auto *Self = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(ImageHandle);
  MODE Mode = Self != nullptr ? ModeOf(Self) : kUnknownMode;
  EFI_HANDLE BootDevice = Self != nullptr ? Self->DeviceHandle : nullptr;
  Line Out;
  Out.Text("client: start").End();
  Check(Out, Mode != kUnknownMode && PrepareVolumeReader())
      .Text("the load options name the machine (disks, control, eltorito or plain-cd) and the read buffer is there")
      .End();
  switch (Mode) {
    case kDisks:
      RunDisks(ImageHandle, BootDevice);
      break;
    case kControl:
      RunControl(ImageHandle, BootDevice);
      break;
    case kElTorito:
    case kPlainCd:
      RunOpticalDrive(ImageHandle, BootDevice, Mode == kElTorito);
      break;
    case kUnknownMode:
      break;
  }
  UntapAll();
  ReleaseVolumeReader();
  // console_lines.summary("client")
  Out.Text("client summary: passed ").Decimal(ChecksPassed()).Text(", failed ").Decimal(ChecksFailed()).End();
  return EFI_SUCCESS;
}
