#include "recordpost/hub_instance.h"
#include "support/container_of.h"

namespace {

EFI_DATA_RECORD_HEADER *RecordOf(LIST_LINK *Link) { return CONTAINER_OF(Link, HUB_RECORD_ENTRY, Link)->Record; }

bool IsOfMask(const EFI_DATA_RECORD_HEADER *Header, uint64_t ClassMask) {
  return (Header->DataRecordClass & ClassMask) != 0;
}

}  // namespace

// Records are never removed or reordered and counts grow strictly along the
// list, so every record before the remembered one has a smaller count than
// it: a scan for a count at or beyond the remembered one's finds the same
// record, and the same next count, when it begins there. A drain therefore
// costs time in proportion to the records it passes, not to their square.
EFI_DATA_RECORD_HEADER *FindNextRecord(HUB_INSTANCE *Hub, uint64_t ClassMask, uint64_t *Count) {
  LIST_LINK *RecordList = &Hub->RecordList;
  uint64_t WantedCount = *Count;
  bool IsStart = WantedCount == 0;

  LIST_LINK *First = RecordList->Forward;
  HUB_RECORD_ENTRY *Remembered = Hub->ScanStart;
  if (!IsStart && Remembered != nullptr && Remembered->Record->LogMonotonicCount <= WantedCount) {
    First = &Remembered->Link;
  }

  for (LIST_LINK *Link = First; Link != RecordList; Link = Link->Forward) {
    EFI_DATA_RECORD_HEADER *Header = RecordOf(Link);
    if (!IsOfMask(Header, ClassMask)) {
      continue;
    }
    if (!IsStart && Header->LogMonotonicCount != WantedCount) {
      continue;
    }
    Hub->ScanStart = CONTAINER_OF(Link, HUB_RECORD_ENTRY, Link);
    *Count = 0;
    for (LIST_LINK *Next = Link->Forward; Next != RecordList; Next = Next->Forward) {
      if (IsOfMask(RecordOf(Next), ClassMask)) {
        *Count = RecordOf(Next)->LogMonotonicCount;
        break;
      }
    }
    return Header;
  }
  return nullptr;
}

EFI_STATUS GetNextHubRecord(HUB_INSTANCE *Hub, uint64_t *MonotonicCount, const EFI_EVENT *FilterDriver,
                            EFI_DATA_RECORD_HEADER **Record) {
  if (MonotonicCount == nullptr || Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t ClassMask = ALL_RECORD_CLASSES;
  HUB_FILTER_ENTRY *Filter = nullptr;
  uint64_t SkipCount = 0;

  if (FilterDriver != nullptr) {
    Filter = FindFilterByEvent(Hub, *FilterDriver);
    if (Filter == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ClassMask = Filter->FilterClass;
    // A resume: the record at the resume point counts as read, so the walk
    // goes on from the one after it.
    if (*MonotonicCount == 0 && Filter->ResumeCount != 0) {
      SkipCount = Filter->ResumeCount;
      *Record = FindNextRecord(Hub, ClassMask, &SkipCount);
      *MonotonicCount = SkipCount;
      if (SkipCount == 0) {
        return EFI_NOT_FOUND;
      }
    }
  }

  *Record = FindNextRecord(Hub, ClassMask, MonotonicCount);
  if (*Record == nullptr) {
    return EFI_NOT_FOUND;
  }

  if (Filter != nullptr) {
    if (*MonotonicCount != 0) {
      Filter->ResumeCount = *MonotonicCount;
    } else if (SkipCount != 0) {
      // This resume handed out the newest record the filter reads. Keeping it
      // as the point means the next resume hands out only what comes later.
      Filter->ResumeCount = SkipCount;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL *This, uint64_t *MonotonicCount, EFI_EVENT *FilterDriver,
                                EFI_DATA_RECORD_HEADER **Record) {
  HUB_INSTANCE *Hub = CONTAINER_OF(This, HUB_INSTANCE, HubInterface);
  return GetNextHubRecord(Hub, MonotonicCount, FilterDriver, Record);
}
