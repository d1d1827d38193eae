// The data hub's one instance, the pool blocks it keeps, and the routines
// that the four protocol members share.
#pragma once

#include "support/efi/data_hub.h"
#include "support/efi/system_table.h"
#include "support/list.h"
#include "support/signature_tag.h"
#include "support/tpl_lock.h"

constexpr uint32_t HUB_INSTANCE_SIGNATURE = SignatureTag("DHub");
constexpr uint32_t HUB_RECORD_ENTRY_SIGNATURE = SignatureTag("Drec");
constexpr uint32_t HUB_FILTER_ENTRY_SIGNATURE = SignatureTag("DhFd");

// The four standard record classes together (debug, error, data, progress
// code): what a caller that names no filter event reads, and what a filter
// registered with class 0 gets. Records of higher classes reach only filters
// that ask for them.
constexpr uint64_t ALL_RECORD_CLASSES = EFI_DATA_RECORD_CLASS_DEBUG | EFI_DATA_RECORD_CLASS_ERROR |
                                        EFI_DATA_RECORD_CLASS_DATA | EFI_DATA_RECORD_CLASS_PROGRESS_CODE;
static_assert(ALL_RECORD_CLASSES == 0xF);

struct HUB_RECORD_ENTRY;

struct HUB_INSTANCE {
  uint32_t Signature;
  EFI_HANDLE Handle;
  EFI_DATA_HUB_PROTOCOL HubInterface;
  TPL_LOCK Lock;
  uint64_t NextLogCount;
  LIST_LINK RecordList;
  LIST_LINK FilterList;
  // The record that the latest cursor scan found, or null. A scan for a
  // count at or beyond its count may begin there (see FindNextRecord). A
  // notification that interrupts a scan may replace it, so a scan reads it
  // once; any value it ever takes is a record that stays in RecordList.
  HUB_RECORD_ENTRY *volatile ScanStart;
};

// Bookkeeping of one logged record. The same pool block goes on with the
// record's EFI_DATA_RECORD_HEADER and then its raw data, so a consumer gets
// the record without a second allocation or copy.
struct HUB_RECORD_ENTRY {
  uint32_t Signature;
  LIST_LINK Link;
  EFI_DATA_RECORD_HEADER *Record;
};
static_assert(sizeof(HUB_RECORD_ENTRY) % 8 == 0, "the header behind the bookkeeping must start 8-aligned");

// One registered filter driver; unregistration unlinks it but keeps it
// allocated, so a walk standing on it can still step forward.
struct HUB_FILTER_ENTRY {
  uint32_t Signature;
  LIST_LINK Link;
  EFI_EVENT FilterEvent;
  EFI_TPL FilterTpl;
  uint64_t ResumeCount;
  uint64_t FilterClass;
  EFI_GUID FilterDataRecordGuid;
  // Set under the hub lock when the entry is unlinked. A signalling walk that
  // follows a kept link onto such an entry passes it without a signal: its
  // driver may already have closed the event.
  bool Unregistered;
};

// All zero at load; the entry point sets it up.
extern HUB_INSTANCE gHubInstance;

// Readies Hub as an empty hub whatever it held before, starts its counter
// from the platform's high count and installs its protocol on a new handle
// of its own: the whole of the entry point's work after it has captured the
// service tables. Returns the installation's status.
EFI_STATUS InitializeHub(HUB_INSTANCE *Hub);

// The protocol members; each finds the instance from This and calls the
// plain routine below it.
EFI_STATUS EFIAPI LogData(EFI_DATA_HUB_PROTOCOL *This, EFI_GUID *DataRecordGuid, EFI_GUID *ProducerName,
                          uint64_t DataRecordClass, void *RawData, uint32_t RawDataSize);
EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL *This, uint64_t *MonotonicCount, EFI_EVENT *FilterDriver,
                                EFI_DATA_RECORD_HEADER **Record);
EFI_STATUS EFIAPI RegisterFilterDriver(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent, EFI_TPL FilterTpl,
                                       uint64_t FilterClass, EFI_GUID *FilterDataRecordGuid);
EFI_STATUS EFIAPI UnregisterFilterDriver(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent);

// Stores one record and signals the filters that it concerns.
EFI_STATUS LogHubRecord(HUB_INSTANCE *Hub, const EFI_GUID *DataRecordGuid, const EFI_GUID *ProducerName,
                        uint64_t DataRecordClass, const void *RawData, uint32_t RawDataSize);

// Hands out the record that *MonotonicCount names (or the first, or the
// filter's resume point) and the count of the one after it.
EFI_STATUS GetNextHubRecord(HUB_INSTANCE *Hub, uint64_t *MonotonicCount, const EFI_EVENT *FilterDriver,
                            EFI_DATA_RECORD_HEADER **Record);

// The cursor scan over Hub's records: the record of the mask with count
// *Count (or the first one when *Count is 0), with *Count moved to the next
// record of the mask or 0. It starts from Hub->ScanStart when it can, and
// leaves the record it found there.
EFI_DATA_RECORD_HEADER *FindNextRecord(HUB_INSTANCE *Hub, uint64_t ClassMask, uint64_t *Count);

// The linked filter entry registered with Event, or null.
HUB_FILTER_ENTRY *FindFilterByEvent(HUB_INSTANCE *Hub, EFI_EVENT Event);

// Links a new filter entry for FilterEvent and signals the event once.
EFI_STATUS RegisterHubFilter(HUB_INSTANCE *Hub, EFI_EVENT FilterEvent, EFI_TPL FilterTpl, uint64_t FilterClass,
                             const EFI_GUID *FilterDataRecordGuid);

// Unlinks the filter entry of FilterEvent, leaving it allocated.
EFI_STATUS UnregisterHubFilter(HUB_INSTANCE *Hub, EFI_EVENT FilterEvent);
