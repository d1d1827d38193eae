/*
 * Fills the per-image globals from the system table an entry point receives. Helpers that call
 * through gBootServices work only after this has run.
 */
#include "support/service_tables.h"

EFI_SYSTEM_TABLE *gSystemTable;
EFI_BOOT_SERVICES *gBootServices;
EFI_RUNTIME_SERVICES *gRuntimeServices;

EFI_STATUS CaptureServiceTables(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gSystemTable = SystemTable;
  gBootServices = SystemTable->BootServices;
  gRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
