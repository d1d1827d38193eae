#include "support/service_tables.h"

extern "C" EFI_STATUS EFIAPI RecordPostEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CaptureServiceTables(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
