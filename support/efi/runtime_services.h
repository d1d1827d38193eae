// EFI_RUNTIME_SERVICES: every slot in firmware order.
#pragma once

#include "support/efi/base.h"

// Only pointers to these two types are used, so their layouts are never needed here.
struct EFI_MEMORY_DESCRIPTOR;
struct EFI_CAPSULE_HEADER;

// The firmware fills this table by position, so slots must stay in this order. The assertions
// below pin each one.
struct EFI_RUNTIME_SERVICES {
  // The header is 24 bytes on both targets, which puts GetTime at 24 in each.
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *Time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);
  // DescriptorSize is passed apart from the map because a descriptor may be larger than the
  // structure the caller knows. Entries are stepped by DescriptorSize.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, uint32_t DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR *VirtualMap);
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN DebugDisposition, void **Address);
  // DataSize is in and out: with too small a buffer the call fails with EFI_BUFFER_TOO_SMALL and
  // DataSize holds the size needed.
  EFI_STATUS(EFIAPI *GetVariable)(CHAR16 *VariableName, EFI_GUID *VendorGuid, uint32_t *Attributes, UINTN *DataSize,
                                  void *Data);
  // The walk starts from an empty name. Each call replaces VariableName and VendorGuid with the
  // next variable's.
  EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
  // A DataSize of zero deletes the variable instead of writing it.
  EFI_STATUS(EFIAPI *SetVariable)(CHAR16 *VariableName, EFI_GUID *VendorGuid, uint32_t Attributes, UINTN DataSize,
                                  void *Data);
  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(uint32_t *HighCount);
  // Returns nothing, because a successful reset does not come back to the caller.
  void(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);
  EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               uint64_t *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(uint32_t Attributes, uint64_t *MaximumVariableStorageSize,
                                        uint64_t *RemainingVariableStorageSize, uint64_t *MaximumVariableSize);
};

EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, Hdr, 0, 0);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, GetTime, 24, 24);
// From here each slot steps 8 bytes on 64-bit and 4 on 32-bit.
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, SetTime, 32, 28);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, GetWakeupTime, 40, 32);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, SetWakeupTime, 48, 36);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 56, 40);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, ConvertPointer, 64, 44);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, GetVariable, 72, 48);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, GetNextVariableName, 80, 52);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, SetVariable, 88, 56);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 96, 60);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, ResetSystem, 104, 64);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, UpdateCapsule, 112, 68);
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 120, 72);
// The fourteenth slot after the header: 24 + 13 × 8 = 128, or 24 + 13 × 4 = 76.
EFI_ASSERT_FIELD(EFI_RUNTIME_SERVICES, QueryVariableInfo, 128, 76);
// The last slot's offset plus one pointer: 128 + 8 = 136, and 76 + 4 = 80.
EFI_ASSERT_SIZE(EFI_RUNTIME_SERVICES, 136, 80);
