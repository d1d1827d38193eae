#include "recordpost/hub_instance.h"
#include "support/container_of.h"
#include "support/pool.h"
#include "support/service_tables.h"

// The lookup and the list change form one step under the hub lock, so that
// a notification in between can neither register one event twice nor unlink
// one entry twice.

// Takes no lock of its own: registration calls it under the hub lock,
// enumeration without, and an entry unlinked under a walk still leads on.
HUB_FILTER_ENTRY *FindFilterByEvent(HUB_INSTANCE *Hub, EFI_EVENT Event) {
  for (LIST_LINK *Link = Hub->FilterList.Forward; Link != &Hub->FilterList; Link = Link->Forward) {
    HUB_FILTER_ENTRY *Filter = CONTAINER_OF(Link, HUB_FILTER_ENTRY, Link);
    if (Filter->FilterEvent == Event) {
      return Filter;
    }
  }
  return nullptr;
}

EFI_STATUS RegisterHubFilter(HUB_INSTANCE *Hub, EFI_EVENT FilterEvent, EFI_TPL FilterTpl, uint64_t FilterClass,
                             const EFI_GUID *FilterDataRecordGuid) {
  // Obtained before the lookup: with the pool exhausted even a duplicate
  // registration answers EFI_OUT_OF_RESOURCES.
  auto *Filter = static_cast<HUB_FILTER_ENTRY *>(AllocateZeroedBootPool(sizeof(HUB_FILTER_ENTRY)));
  if (Filter == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Filter->Signature = HUB_FILTER_ENTRY_SIGNATURE;
  Filter->FilterEvent = FilterEvent;
  Filter->FilterTpl = FilterTpl;
  Filter->ResumeCount = 0;
  Filter->FilterClass = FilterClass != 0 ? FilterClass : ALL_RECORD_CLASSES;
  // Left all zero without a GUID, which matches records of any GUID.
  if (FilterDataRecordGuid != nullptr) {
    gBootServices->CopyMem(&Filter->FilterDataRecordGuid, FilterDataRecordGuid, sizeof(EFI_GUID));
  }

  if (EFI_ERROR(TplLockAcquireOrFail(&Hub->Lock))) {
    gBootServices->FreePool(Filter);
    return EFI_ACCESS_DENIED;
  }
  if (FindFilterByEvent(Hub, FilterEvent) != nullptr) {
    TplLockRelease(&Hub->Lock);
    gBootServices->FreePool(Filter);
    return EFI_ALREADY_STARTED;
  }
  ListInsertTail(&Hub->FilterList, &Filter->Link);
  TplLockRelease(&Hub->Lock);

  // Signalled at once, so the new filter reads what was logged before it.
  gBootServices->SignalEvent(FilterEvent);
  return EFI_SUCCESS;
}

EFI_STATUS UnregisterHubFilter(HUB_INSTANCE *Hub, EFI_EVENT FilterEvent) {
  if (EFI_ERROR(TplLockAcquireOrFail(&Hub->Lock))) {
    return EFI_ACCESS_DENIED;
  }
  HUB_FILTER_ENTRY *Filter = FindFilterByEvent(Hub, FilterEvent);
  if (Filter == nullptr) {
    TplLockRelease(&Hub->Lock);
    return EFI_NOT_FOUND;
  }
  // Unlinked but not freed, and its Link left as it was, so a walk of the list
  // that reaches it can still find its way back into the list.
  ListRemove(&Filter->Link);
  Filter->Unregistered = true;
  TplLockRelease(&Hub->Lock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterFilterDriver(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent, EFI_TPL FilterTpl,
                                       uint64_t FilterClass, EFI_GUID *FilterDataRecordGuid) {
  HUB_INSTANCE *Hub = CONTAINER_OF(This, HUB_INSTANCE, HubInterface);
  return RegisterHubFilter(Hub, FilterEvent, FilterTpl, FilterClass, FilterDataRecordGuid);
}

EFI_STATUS EFIAPI UnregisterFilterDriver(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent) {
  HUB_INSTANCE *Hub = CONTAINER_OF(This, HUB_INSTANCE, HubInterface);
  return UnregisterHubFilter(Hub, FilterEvent);
}
