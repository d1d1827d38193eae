#include "recordpost/hub_instance.h"
#include "support/byte_compare.h"
#include "support/container_of.h"
#include "support/service_tables.h"

namespace {

constexpr uint64_t RECORD_HEADER_SIZE = sizeof(EFI_DATA_RECORD_HEADER);
constexpr uint64_t LARGEST_RECORD_SIZE = 0xFFFFFFFFull;

// Signals, in registration order, every filter whose classes and GUID the record matches.
void SignalMatchingFilters(HUB_INSTANCE *Hub, const EFI_DATA_RECORD_HEADER *Header) {
  EFI_GUID AnyGuid = {};
  // The successor is read only after SignalEvent returns: a notification may
  // have appended filters, or unlinked this entry and those after it. An
  // unlinked entry still leads on through its kept Link, but is not signalled.
  for (LIST_LINK *Link = Hub->FilterList.Forward; Link != &Hub->FilterList; Link = Link->Forward) {
    HUB_FILTER_ENTRY *Filter = CONTAINER_OF(Link, HUB_FILTER_ENTRY, Link);
    if (Filter->Unregistered || (Filter->FilterClass & Header->DataRecordClass) == 0) {
      continue;
    }
    if (GuidsEqual(&Filter->FilterDataRecordGuid, &AnyGuid) ||
        GuidsEqual(&Filter->FilterDataRecordGuid, &Header->DataRecordGuid)) {
      gBootServices->SignalEvent(Filter->FilterEvent);
    }
  }
}

}  // namespace

EFI_STATUS LogHubRecord(HUB_INSTANCE *Hub, const EFI_GUID *DataRecordGuid, const EFI_GUID *ProducerName,
                        uint64_t DataRecordClass, const void *RawData, uint32_t RawDataSize) {
  if (DataRecordGuid == nullptr || ProducerName == nullptr || (RawData == nullptr && RawDataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // RecordSize is a 32-bit field; the block size, taken in 64 bits, cannot wrap.
  uint64_t RecordSize = RECORD_HEADER_SIZE + RawDataSize;
  if (RecordSize > LARGEST_RECORD_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t BlockSize = sizeof(HUB_RECORD_ENTRY) + RecordSize;
  // On IA32 the largest records need a block past 4 GiB, which no pool gives;
  // cut to UINTN, its size would wrap to a few bytes.
  if (BlockSize > UINTN(-1)) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status = TplLockAcquireOrFail(&Hub->Lock);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  void *Block = nullptr;
  Status = gBootServices->AllocatePool(EfiBootServicesData, BlockSize, &Block);
  if (EFI_ERROR(Status)) {
    TplLockRelease(&Hub->Lock);
    return EFI_OUT_OF_RESOURCES;
  }
  gBootServices->SetMem(Block, BlockSize, 0);

  auto *Entry = static_cast<HUB_RECORD_ENTRY *>(Block);
  auto *Header = reinterpret_cast<EFI_DATA_RECORD_HEADER *>(Entry + 1);
  Header->Version = EFI_DATA_RECORD_HEADER_VERSION;
  Header->RecordSize = static_cast<uint32_t>(RecordSize);
  Header->HeaderSize = static_cast<uint16_t>(RECORD_HEADER_SIZE);
  gBootServices->CopyMem(&Header->DataRecordGuid, DataRecordGuid, sizeof(EFI_GUID));
  gBootServices->CopyMem(&Header->ProducerName, ProducerName, sizeof(EFI_GUID));
  Header->DataRecordClass = DataRecordClass;
  Header->LogMonotonicCount = Hub->NextLogCount;
  Hub->NextLogCount += 1;
  // A clock that fails leaves the zeroed time; the record is logged anyway.
  gRuntimeServices->GetTime(&Header->LogTime, nullptr);

  Entry->Signature = HUB_RECORD_ENTRY_SIGNATURE;
  Entry->Record = Header;
  ListInsertTail(&Hub->RecordList, &Entry->Link);
  gBootServices->CopyMem(Header + 1, RawData, RawDataSize);
  TplLockRelease(&Hub->Lock);

  // Outside the lock, so that a notification may call back into the hub.
  SignalMatchingFilters(Hub, Header);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LogData(EFI_DATA_HUB_PROTOCOL *This, EFI_GUID *DataRecordGuid, EFI_GUID *ProducerName,
                          uint64_t DataRecordClass, void *RawData, uint32_t RawDataSize) {
  HUB_INSTANCE *Hub = CONTAINER_OF(This, HUB_INSTANCE, HubInterface);
  return LogHubRecord(Hub, DataRecordGuid, ProducerName, DataRecordClass, RawData, RawDataSize);
}
