#include "recordpost/entry_point.h"

#include "recordpost/hub_instance.h"
#include "support/arith64.h"
#include "support/service_tables.h"

// Zero-initialised data: no constructor runs before the entry point.
HUB_INSTANCE gHubInstance;

// Runs once at load: readies the empty hub, starts its counter from the
// platform's high count and publishes the protocol on a handle of its own.
extern "C" EFI_STATUS EFIAPI RecordPostEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CaptureServiceTables(ImageHandle, SystemTable);

  HUB_INSTANCE *Hub = &gHubInstance;
  Hub->HubInterface.LogData = LogData;
  Hub->HubInterface.GetNextRecord = GetNextRecord;
  Hub->HubInterface.RegisterFilterDriver = RegisterFilterDriver;
  Hub->HubInterface.UnregisterFilterDriver = UnregisterFilterDriver;
  Hub->Signature = HUB_INSTANCE_SIGNATURE;

  ListInitialize(&Hub->RecordList);
  ListInitialize(&Hub->FilterList);
  TplLockInitialize(&Hub->Lock, TPL_NOTIFY);

  // Counts of this boot follow the platform's high count; without one they start at 0.
  uint32_t HighCount = 0;
  EFI_STATUS Status = gRuntimeServices->GetNextHighMonotonicCount(&HighCount);
  Hub->NextLogCount = EFI_ERROR(Status) ? 0 : ShiftLeftU64(HighCount, 32);

  Hub->Handle = nullptr;
  return gBootServices->InstallProtocolInterface(&Hub->Handle, &EFI_DATA_HUB_PROTOCOL::Guid, EFI_NATIVE_INTERFACE,
                                                 &Hub->HubInterface);
}
