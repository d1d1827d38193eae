#include "sectorgate/entry_point.h"

#include "sectorgate/driver_binding.h"

// The driver's only binding shares the image's handle, where a driver's first
// binding conventionally lives; no other protocol is published at load.
extern "C" EFI_STATUS EFIAPI SectorGateEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InstallDriverProtocols(ImageHandle, SystemTable, &gDiskIoBindingRecord, ImageHandle);
}
