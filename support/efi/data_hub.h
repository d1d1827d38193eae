// EFI_DATA_HUB_PROTOCOL and the record header that consumers read.
#pragma once

#include "support/efi/base.h"

// The value a record's Version field holds for the header layout declared below.
constexpr uint16_t EFI_DATA_RECORD_HEADER_VERSION = 0x0100;

// Each class is a separate bit, so several classes can be combined in one uint64_t mask, such as
// the FilterClass passed to RegisterFilterDriver.
constexpr uint64_t EFI_DATA_RECORD_CLASS_DEBUG = 0x1;
constexpr uint64_t EFI_DATA_RECORD_CLASS_ERROR = 0x2;
constexpr uint64_t EFI_DATA_RECORD_CLASS_DATA = 0x4;
constexpr uint64_t EFI_DATA_RECORD_CLASS_PROGRESS_CODE = 0x8;

struct EFI_DATA_RECORD_HEADER {
  uint16_t Version;
  uint16_t HeaderSize;
  uint32_t RecordSize;
  EFI_GUID DataRecordGuid;
  EFI_GUID ProducerName;
  // Forces 8-byte alignment on 32-bit targets too, where the i386 ABI would otherwise align a
  // uint64_t member to 4.
  alignas(8) uint64_t DataRecordClass;
  EFI_TIME LogTime;
  alignas(8) uint64_t LogMonotonicCount;
};
// Each check gives an offset for 64-bit targets and then one for 32-bit. The two agree across this
// header because it has no pointer-sized members.
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, Version, 0, 0);
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, HeaderSize, 2, 2);
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, RecordSize, 4, 4);
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, DataRecordGuid, 8, 8);
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, ProducerName, 24, 24);
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, DataRecordClass, 40, 40);
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, LogTime, 48, 48);
EFI_ASSERT_FIELD(EFI_DATA_RECORD_HEADER, LogMonotonicCount, 64, 64);
// 72 bytes on both targets: LogTime takes 16 bytes from 48 to 64, then LogMonotonicCount adds 8.
EFI_ASSERT_SIZE(EFI_DATA_RECORD_HEADER, 72, 72);

// A table of function pointers; each call passes the interface itself back as This.
struct EFI_DATA_HUB_PROTOCOL {
  static constexpr EFI_GUID Guid = {0xAE80D021, 0x618E, 0x11D4, {0xBC, 0xD7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
  EFI_STATUS(EFIAPI *LogData)(EFI_DATA_HUB_PROTOCOL *This, EFI_GUID *DataRecordGuid, EFI_GUID *ProducerName,
                              uint64_t DataRecordClass, void *RawData, uint32_t RawDataSize);
  // On return, Record points at a header laid out as EFI_DATA_RECORD_HEADER above.
  EFI_STATUS(EFIAPI *GetNextRecord)(EFI_DATA_HUB_PROTOCOL *This, uint64_t *MonotonicCount, EFI_EVENT *FilterDriver,
                                    EFI_DATA_RECORD_HEADER **Record);
  EFI_STATUS(EFIAPI *RegisterFilterDriver)(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent, EFI_TPL FilterTpl,
                                           uint64_t FilterClass, EFI_GUID *FilterDataRecordGuid);
  EFI_STATUS(EFIAPI *UnregisterFilterDriver)(EFI_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent);
};
EFI_ASSERT_FIELD(EFI_DATA_HUB_PROTOCOL, LogData, 0, 0);
// The offsets split from here on: each pointer slot moves 8 bytes on 64-bit and 4 on 32-bit, so
// the second slot is at 8 or 4.
EFI_ASSERT_FIELD(EFI_DATA_HUB_PROTOCOL, GetNextRecord, 8, 4);
EFI_ASSERT_FIELD(EFI_DATA_HUB_PROTOCOL, RegisterFilterDriver, 16, 8);
EFI_ASSERT_FIELD(EFI_DATA_HUB_PROTOCOL, UnregisterFilterDriver, 24, 12);
// Four pointers make 4 × 8 = 32 bytes, or 4 × 4 = 16.
EFI_ASSERT_SIZE(EFI_DATA_HUB_PROTOCOL, 32, 16);
