// The two protocols that our drivers produce, declared a second time for the
// test applications from the published layouts alone, apart from support/efi/.
// Were a slot or an offset wrong in the drivers' own declarations, the
// applications would not share the mistake, and their checks would fail
// instead of agreeing.
#pragma once

#include "support/efi/base.h"

struct PEER_DISK_IO_PROTOCOL {
  // CE345171-BA0B-11D2-8E4F-00A0C969723B
  static constexpr EFI_GUID Guid = {0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  alignas(8) uint64_t Revision;
  EFI_STATUS(EFIAPI *ReadDisk)(PEER_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                               void *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(PEER_DISK_IO_PROTOCOL *This, uint32_t MediaId, uint64_t Offset, UINTN BufferSize,
                                void *Buffer);
};
EFI_ASSERT_FIELD(PEER_DISK_IO_PROTOCOL, ReadDisk, 8, 8);
EFI_ASSERT_FIELD(PEER_DISK_IO_PROTOCOL, WriteDisk, 16, 12);
EFI_ASSERT_SIZE(PEER_DISK_IO_PROTOCOL, 24, 16);

constexpr uint64_t PEER_DISK_IO_REVISION = 0x10000;

// The record header as consumers receive it; offsets as published, the same
// at both widths.
struct PEER_DATA_RECORD_HEADER {
  uint16_t Version;
  uint16_t HeaderSize;
  uint32_t RecordSize;
  EFI_GUID DataRecordGuid;
  EFI_GUID ProducerName;
  uint64_t DataRecordClass;
  EFI_TIME LogTime;
  uint64_t LogMonotonicCount;
};
static_assert(offsetof(PEER_DATA_RECORD_HEADER, RecordSize) == 4);
static_assert(offsetof(PEER_DATA_RECORD_HEADER, DataRecordGuid) == 8);
static_assert(offsetof(PEER_DATA_RECORD_HEADER, ProducerName) == 24);
static_assert(offsetof(PEER_DATA_RECORD_HEADER, DataRecordClass) == 40);
static_assert(offsetof(PEER_DATA_RECORD_HEADER, LogTime) == 48);
static_assert(offsetof(PEER_DATA_RECORD_HEADER, LogMonotonicCount) == 64);
static_assert(sizeof(PEER_DATA_RECORD_HEADER) == 72);

struct PEER_DATA_HUB_PROTOCOL {
  // AE80D021-618E-11D4-BCD7-0080C73C8881
  static constexpr EFI_GUID Guid = {0xAE80D021, 0x618E, 0x11D4, {0xBC, 0xD7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
  EFI_STATUS(EFIAPI *LogData)(PEER_DATA_HUB_PROTOCOL *This, EFI_GUID *DataRecordGuid, EFI_GUID *ProducerName,
                              uint64_t DataRecordClass, void *RawData, uint32_t RawDataSize);
  EFI_STATUS(EFIAPI *GetNextRecord)(PEER_DATA_HUB_PROTOCOL *This, uint64_t *MonotonicCount, EFI_EVENT *FilterDriver,
                                    PEER_DATA_RECORD_HEADER **Record);
  EFI_STATUS(EFIAPI *RegisterFilterDriver)(PEER_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent, EFI_TPL FilterTpl,
                                           uint64_t FilterClass, EFI_GUID *FilterDataRecordGuid);
  EFI_STATUS(EFIAPI *UnregisterFilterDriver)(PEER_DATA_HUB_PROTOCOL *This, EFI_EVENT FilterEvent);
};
EFI_ASSERT_SIZE(PEER_DATA_HUB_PROTOCOL, 32, 16);

constexpr uint16_t PEER_RECORD_VERSION = 0x0100;
constexpr uint64_t PEER_CLASS_DEBUG = 0x1;
constexpr uint64_t PEER_CLASS_ERROR = 0x2;
constexpr uint64_t PEER_CLASS_DATA = 0x4;
constexpr uint64_t PEER_CLASS_PROGRESS_CODE = 0x8;
