#include "recordpost/entry_point.h"

#include "recordpost/hub_instance.h"
#include "support/arith64.h"
#include "support/protocol_access.h"
#include "support/service_tables.h"

// Zero-initialised data: no constructor runs before the entry point.
HUB_INSTANCE gHubInstance;

EFI_STATUS InitializeHub(HUB_INSTANCE *Hub) {
  Hub->HubInterface.LogData = LogData;
  Hub->HubInterface.GetNextRecord = GetNextRecord;
  Hub->HubInterface.RegisterFilterDriver = RegisterFilterDriver;
  Hub->HubInterface.UnregisterFilterDriver = UnregisterFilterDriver;
  Hub->Signature = HUB_INSTANCE_SIGNATURE;

  ListInitialize(&Hub->RecordList);
  ListInitialize(&Hub->FilterList);
  TplLockInitialize(&Hub->Lock, TPL_NOTIFY);
  Hub->ScanStart = nullptr;

  // Counts of this boot follow the platform's high count; without one they start at 0.
  uint32_t HighCount = 0;
  EFI_STATUS Status = gRuntimeServices->GetNextHighMonotonicCount(&HighCount);
  Hub->NextLogCount = EFI_ERROR(Status) ? 0 : ShiftLeftU64(HighCount, 32);

  Hub->Handle = nullptr;
  return InstallProtocol(&Hub->Handle, &Hub->HubInterface);
}

// Runs once at load.
extern "C" EFI_STATUS EFIAPI RecordPostEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CaptureServiceTables(ImageHandle, SystemTable);
  return InitializeHub(&gHubInstance);
}
