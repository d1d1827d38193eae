// What the client application needs beyond support/efi/: the file-system
// protocols that third-party drivers produce, the open-protocol records that
// show who holds an interface, and a Disk Info interface to install.
// Declared from the published layouts, like common/peer_protocols.h.
#pragma once

#include "support/efi/base.h"

struct CLIENT_FILE_PROTOCOL;

struct CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL {
  // 964E5B22-6459-11D2-8E39-00A0C969723B
  static constexpr EFI_GUID Guid = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  alignas(8) uint64_t Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL *This, CLIENT_FILE_PROTOCOL **Root);
};
EFI_ASSERT_FIELD(CLIENT_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8, 8);

constexpr uint64_t CLIENT_FILE_MODE_READ = 1;
constexpr uint64_t CLIENT_FILE_DIRECTORY = 0x10;

struct CLIENT_FILE_PROTOCOL {
  alignas(8) uint64_t Revision;
  EFI_STATUS(EFIAPI *Open)(CLIENT_FILE_PROTOCOL *This, CLIENT_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           uint64_t OpenMode, uint64_t Attributes);
  EFI_STATUS(EFIAPI *Close)(CLIENT_FILE_PROTOCOL *This);
  void *Delete;
  EFI_STATUS(EFIAPI *Read)(CLIENT_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
  void *Write;
  void *GetPosition;
  void *SetPosition;
  EFI_STATUS(EFIAPI *GetInfo)(CLIENT_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              void *Buffer);
  void *SetInfo;
  void *Flush;
};
EFI_ASSERT_FIELD(CLIENT_FILE_PROTOCOL, Read, 32, 20);
EFI_ASSERT_FIELD(CLIENT_FILE_PROTOCOL, GetInfo, 64, 36);

// The record that GetInfo fills and that a directory's Read returns, one
// entry per call; FileName runs on to the end of the record.
struct CLIENT_FILE_INFO {
  // 09576E92-6D3F-11D2-8E39-00A0C969723B
  static constexpr EFI_GUID Guid = {0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  uint64_t Size;
  uint64_t FileSize;
  uint64_t PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  uint64_t Attribute;
  CHAR16 FileName[1];
};
EFI_ASSERT_FIELD(CLIENT_FILE_INFO, FileSize, 8, 8);
EFI_ASSERT_FIELD(CLIENT_FILE_INFO, Attribute, 72, 72);
EFI_ASSERT_FIELD(CLIENT_FILE_INFO, FileName, 80, 80);

struct CLIENT_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  uint32_t Attributes;
  uint32_t OpenCount;
};
EFI_ASSERT_FIELD(CLIENT_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes, 16, 8);
EFI_ASSERT_SIZE(CLIENT_OPEN_PROTOCOL_INFORMATION_ENTRY, 24, 16);

// Disk Info with every member declared; the gate only tests its presence,
// and the client answers every call with EFI_UNSUPPORTED.
struct CLIENT_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;
  EFI_STATUS(EFIAPI *Inquiry)(CLIENT_DISK_INFO_PROTOCOL *This, void *InquiryData, uint32_t *InquiryDataSize);
  EFI_STATUS(EFIAPI *Identify)(CLIENT_DISK_INFO_PROTOCOL *This, void *IdentifyData, uint32_t *IdentifyDataSize);
  EFI_STATUS(EFIAPI *SenseData)(CLIENT_DISK_INFO_PROTOCOL *This, void *SenseData, uint32_t *SenseDataSize,
                                uint8_t *SenseDataNumber);
  EFI_STATUS(EFIAPI *WhichIde)(CLIENT_DISK_INFO_PROTOCOL *This, uint32_t *IdeChannel, uint32_t *IdeDevice);
};
EFI_ASSERT_FIELD(CLIENT_DISK_INFO_PROTOCOL, WhichIde, 40, 28);
EFI_ASSERT_SIZE(CLIENT_DISK_INFO_PROTOCOL, 48, 32);

// The interface kind that a USB mass-storage producer would report.
// CB871572-C11A-47B5-B492-675EAFA77727
constexpr EFI_GUID CLIENT_DISK_INFO_USB_INTERFACE = {
    0xCB871572, 0xC11A, 0x47B5, {0xB4, 0x92, 0x67, 0x5E, 0xAF, 0xA7, 0x77, 0x27}};
