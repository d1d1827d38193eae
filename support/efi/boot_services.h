// EFI_BOOT_SERVICES: every slot in firmware order, unused ones included, so
// that the offset of each service the drivers call is right.
#pragma once

#include "support/efi/base.h"
#include "support/efi/device_path.h"

// Only pointers to these two records appear in the table, so an incomplete type is enough and
// their layout cannot move any slot offset.
struct EFI_MEMORY_DESCRIPTOR;
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

// Slots are in firmware order and all pointer wide, so a slot's offset is the 24-byte header plus
// its index times the pointer size: FreePool, index 6, sits at 24 + 6 × 8 = 72, or 24 + 6 × 4 = 48
// on IA32. Each slot carries EFIAPI, so on x86-64 the host build calls it with the Microsoft x64
// convention.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Four slots answer no EFI_STATUS: RaiseTPL, RestoreTPL, CopyMem and SetMem. RaiseTPL answers
  // the level in force before the call, which a caller later passes back to RestoreTPL.
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
  void(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);
  // Memory is an EFI_PHYSICAL_ADDRESS, 64 bits at both widths rather than a pointer, so an IA32
  // caller converts it to a pointer itself.
  EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize is in and out: the caller passes its buffer size and gets back the size used, or
  // the size needed with EFI_BUFFER_TOO_SMALL.
  EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                   UINTN *DescriptorSize, uint32_t *DescriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(void *Buffer);
  // NotifyFunction is called through EFI_EVENT_NOTIFY, itself EFIAPI, with the event and
  // NotifyContext; Type combines the EVT_ bits of base.h.
  EFI_STATUS(EFIAPI *CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  void *NotifyContext, EFI_EVENT *Event);
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime);
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);
  // Handle is in and out: a null handle on entry asks for a new handle, which is written back.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, void *Interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *OldInterface,
                                                 void *NewInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  // No service sits here, yet the slot stays so that RegisterProtocolNotify and every later slot
  // keep their offsets.
  void *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
  EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       EFI_HANDLE *Device);
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);
  EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                void *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
  // MapKey is the key GetMemoryMap last returned; under UEFI a stale key makes the call fail with
  // EFI_INVALID_PARAMETER.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(uint64_t *Count);
  EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, uint64_t WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);
  EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);
  // Attributes takes the EFI_OPEN_PROTOCOL_ values of base.h; AgentHandle and ControllerHandle say
  // who holds the open, as the substitute firmware's open records keep them.
  EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, uint32_t Attributes);
  EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);
  // ProtocolBuffer receives an array of GUID pointers allocated from pool, which the caller frees
  // with FreePool; LocateHandleBuffer hands back its handle array the same way.
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                         void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
  // The two variadic slots take protocol GUID and interface pointers in pairs, ended by a null
  // pointer; under EFIAPI on x86-64 the variable arguments also follow the Microsoft x64
  // convention.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  EFI_STATUS(EFIAPI *CalculateCrc32)(void *Data, UINTN DataSize, uint32_t *Crc32);
  void(EFIAPI *CopyMem)(void *Destination, const void *Source, UINTN Length);
  void(EFIAPI *SetMem)(void *Buffer, UINTN Size, uint8_t Value);
  EFI_STATUS(EFIAPI *CreateEventEx)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};

// Every slot, at both pointer widths.
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, Hdr, 0, 0);
// EFI_TABLE_HEADER is 24 bytes at both widths, so the first slot starts at 24; each later slot
// adds 8 bytes, or 4 on IA32.
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, RaiseTPL, 24, 24);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, RestoreTPL, 32, 28);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, AllocatePages, 40, 32);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, FreePages, 48, 36);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, GetMemoryMap, 56, 40);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, AllocatePool, 64, 44);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, FreePool, 72, 48);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, CreateEvent, 80, 52);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, SetTimer, 88, 56);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, WaitForEvent, 96, 60);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, SignalEvent, 104, 64);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, CloseEvent, 112, 68);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, CheckEvent, 120, 72);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, InstallProtocolInterface, 128, 76);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 136, 80);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, UninstallProtocolInterface, 144, 84);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, HandleProtocol, 152, 88);
// Checking the empty slot catches a table that leaves it out, which would move
// RegisterProtocolNotify and all later slots back by one.
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, Reserved, 160, 92);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, RegisterProtocolNotify, 168, 96);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, LocateHandle, 176, 100);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, LocateDevicePath, 184, 104);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, InstallConfigurationTable, 192, 108);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, LoadImage, 200, 112);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, StartImage, 208, 116);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, Exit, 216, 120);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, UnloadImage, 224, 124);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, ExitBootServices, 232, 128);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, GetNextMonotonicCount, 240, 132);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, Stall, 248, 136);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, SetWatchdogTimer, 256, 140);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, ConnectController, 264, 144);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, DisconnectController, 272, 148);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, OpenProtocol, 280, 152);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, CloseProtocol, 288, 156);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, OpenProtocolInformation, 296, 160);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, ProtocolsPerHandle, 304, 164);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, LocateHandleBuffer, 312, 168);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, LocateProtocol, 320, 172);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 328, 176);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 336, 180);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, CalculateCrc32, 344, 184);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, CopyMem, 352, 188);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, SetMem, 360, 192);
EFI_ASSERT_FIELD(EFI_BOOT_SERVICES, CreateEventEx, 368, 196);
// 44 slots follow the header: 24 + 44 × 8 = 376 bytes, or 24 + 44 × 4 = 200 on IA32, so nothing
// trails CreateEventEx.
EFI_ASSERT_SIZE(EFI_BOOT_SERVICES, 376, 200);
