#include "sectorgate/entry_point.h"

#include "sectorgate/driver_binding.h"

// Image entry: the binding goes onto the image's own handle, nothing else is installed.
extern "C" EFI_STATUS EFIAPI SectorGateEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InstallDriverProtocols(ImageHandle, SystemTable, &gDiskIoBindingRecord, ImageHandle);
}
