// The service tables, their trampolines, the one-live-instance guard and
// the channel for broken rules.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>
#include <utility>

#include "substitute/firmware_internals.h"
#include "support/service_tables.h"

namespace substitute {
namespace {

SubstituteFirmware *gLiveFirmware = nullptr;
ViolationSink gViolationSink = nullptr;

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ull;    // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544f4f42ull;   // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544e5552ull;  // "RUNTSERV"
constexpr uint32_t kTableRevision = (2u << 16) | 70u;                 // 2.70

char16_t gFirmwareVendor[] = u"Substitute firmware";

// The live firmware; a call through a table with none live is a test bug.
SubstituteFirmware &Live() {
  SubstituteFirmware *Firmware = SubstituteFirmware::Active();
  if (Firmware == nullptr) {
    std::fprintf(stderr, "substitute firmware: a service was called with no firmware live\n");
    std::abort();
  }
  return *Firmware;
}

// Any slot that is not implemented answers EFI_UNSUPPORTED (void slots do nothing).
template <typename Slot>
struct Unsupported;
template <typename Result, typename... Args>
struct Unsupported<Result(EFIAPI *)(Args...)> {
  static Result EFIAPI Answer(Args...) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      return EFI_UNSUPPORTED;
    }
  }
};
template <typename Slot>
void FillUnsupported(Slot &Target) {
  Target = &Unsupported<Slot>::Answer;
}
EFI_STATUS EFIAPI UnsupportedInstallMultiple(EFI_HANDLE *, ...) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedUninstallMultiple(EFI_HANDLE, ...) { return EFI_UNSUPPORTED; }

EFI_TPL EFIAPI RaiseTplEntry(EFI_TPL NewTpl) { return Live().RaiseTpl(NewTpl); }
void EFIAPI RestoreTplEntry(EFI_TPL OldTpl) { Live().RestoreTpl(OldTpl); }
EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer) {
  return Live().AllocatePool(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolEntry(void *Buffer) { return Live().FreePool(Buffer); }
EFI_STATUS EFIAPI CreateEventEntry(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   void *NotifyContext, EFI_EVENT *Event) {
  return Live().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
}
EFI_STATUS EFIAPI SignalEventEntry(EFI_EVENT Event) { return Live().SignalEvent(Event); }
EFI_STATUS EFIAPI CloseEventEntry(EFI_EVENT Event) { return Live().CloseEvent(Event); }
EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                EFI_INTERFACE_TYPE Type, void *Interface) {
  return Live().InstallProtocolInterface(Handle, Protocol, Type, Interface);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface) {
  return Live().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
  return Live().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI LocateDevicePathEntry(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                        EFI_HANDLE *Device) {
  return Live().LocateDevicePath(Protocol, DevicePath, Device);
}
EFI_STATUS EFIAPI ConnectControllerEntry(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  return Live().ConnectController(Controller, DriverImageHandles, RemainingDevicePath, Recursive);
}
EFI_STATUS EFIAPI DisconnectControllerEntry(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle,
                                            EFI_HANDLE ChildHandle) {
  return Live().DisconnectController(Controller, DriverImageHandle, ChildHandle);
}
EFI_STATUS EFIAPI OpenProtocolEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE Agent,
                                    EFI_HANDLE Controller, uint32_t Attributes) {
  return Live().OpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
}
EFI_STATUS EFIAPI CloseProtocolEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                                     EFI_HANDLE Controller) {
  return Live().CloseProtocol(Handle, Protocol, Agent, Controller);
}
EFI_STATUS EFIAPI LocateHandleBufferEntry(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                          void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  return Live().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}
EFI_STATUS EFIAPI LocateProtocolEntry(const EFI_GUID *Protocol, void *Registration, void **Interface) {
  return Live().LocateProtocol(Protocol, Registration, Interface);
}
void EFIAPI CopyMemEntry(void *Destination, const void *Source, UINTN Length) {
  Live().CopyMem(Destination, Source, Length);
}
void EFIAPI SetMemEntry(void *Buffer, UINTN Size, uint8_t Value) { Live().SetMem(Buffer, Size, Value); }
EFI_STATUS EFIAPI GetTimeEntry(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  return Live().GetTime(Time, Capabilities);
}
EFI_STATUS EFIAPI GetNextHighMonotonicCountEntry(uint32_t *HighCount) {
  return Live().GetNextHighMonotonicCount(HighCount);
}

// The CRC-32 that firmware tables carry in their headers.
uint32_t Crc32(const void *Data, size_t Length) {
  auto *Bytes = static_cast<const uint8_t *>(Data);
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t Index = 0; Index < Length; ++Index) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

template <typename Table>
void SealHeader(Table &Target, uint64_t Signature) {
  Target.Hdr.Signature = Signature;
  Target.Hdr.Revision = kTableRevision;
  Target.Hdr.HeaderSize = sizeof(Table);
  Target.Hdr.CRC32 = 0;
  Target.Hdr.CRC32 = Crc32(&Target, sizeof(Table));
}

}  // namespace

const char *ServiceName(Service Which) {
  static const char *const kNames[] = {
      "RaiseTPL",
      "RestoreTPL",
      "AllocatePool",
      "FreePool",
      "CreateEvent",
      "SignalEvent",
      "CloseEvent",
      "InstallProtocolInterface",
      "UninstallProtocolInterface",
      "HandleProtocol",
      "LocateDevicePath",
      "ConnectController",
      "DisconnectController",
      "OpenProtocol",
      "CloseProtocol",
      "LocateHandleBuffer",
      "LocateProtocol",
      "CopyMem",
      "SetMem",
      "GetTime",
      "GetNextHighMonotonicCount",
      "ReadBlocks",
      "WriteBlocks",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Service::Count));
  auto Index = static_cast<size_t>(Which);
  return Index < static_cast<size_t>(Service::Count) ? kNames[Index] : "(unknown service)";
}

SubstituteFirmware::SubstituteFirmware() {
  if (gLiveFirmware != nullptr) {
    std::fprintf(stderr, "substitute firmware: a second SubstituteFirmware was created while one is live\n");
    std::abort();
  }
  gLiveFirmware = this;

  EFI_BOOT_SERVICES &Boot = BootServices_;
  FillUnsupported(Boot.AllocatePages);
  FillUnsupported(Boot.FreePages);
  FillUnsupported(Boot.GetMemoryMap);
  FillUnsupported(Boot.SetTimer);
  FillUnsupported(Boot.WaitForEvent);
  FillUnsupported(Boot.CheckEvent);
  FillUnsupported(Boot.ReinstallProtocolInterface);
  Boot.Reserved = nullptr;
  FillUnsupported(Boot.RegisterProtocolNotify);
  FillUnsupported(Boot.LocateHandle);
  FillUnsupported(Boot.InstallConfigurationTable);
  FillUnsupported(Boot.LoadImage);
  FillUnsupported(Boot.StartImage);
  FillUnsupported(Boot.Exit);
  FillUnsupported(Boot.UnloadImage);
  FillUnsupported(Boot.ExitBootServices);
  FillUnsupported(Boot.GetNextMonotonicCount);
  FillUnsupported(Boot.Stall);
  FillUnsupported(Boot.SetWatchdogTimer);
  FillUnsupported(Boot.OpenProtocolInformation);
  FillUnsupported(Boot.ProtocolsPerHandle);
  Boot.InstallMultipleProtocolInterfaces = &UnsupportedInstallMultiple;
  Boot.UninstallMultipleProtocolInterfaces = &UnsupportedUninstallMultiple;
  FillUnsupported(Boot.CalculateCrc32);
  FillUnsupported(Boot.CreateEventEx);

  Boot.RaiseTPL = &RaiseTplEntry;
  Boot.RestoreTPL = &RestoreTplEntry;
  Boot.AllocatePool = &AllocatePoolEntry;
  Boot.FreePool = &FreePoolEntry;
  Boot.CreateEvent = &CreateEventEntry;
  Boot.SignalEvent = &SignalEventEntry;
  Boot.CloseEvent = &CloseEventEntry;
  Boot.InstallProtocolInterface = &InstallProtocolInterfaceEntry;
  Boot.UninstallProtocolInterface = &UninstallProtocolInterfaceEntry;
  Boot.HandleProtocol = &HandleProtocolEntry;
  Boot.LocateDevicePath = &LocateDevicePathEntry;
  Boot.ConnectController = &ConnectControllerEntry;
  Boot.DisconnectController = &DisconnectControllerEntry;
  Boot.OpenProtocol = &OpenProtocolEntry;
  Boot.CloseProtocol = &CloseProtocolEntry;
  Boot.LocateHandleBuffer = &LocateHandleBufferEntry;
  Boot.LocateProtocol = &LocateProtocolEntry;
  Boot.CopyMem = &CopyMemEntry;
  Boot.SetMem = &SetMemEntry;
  SealHeader(Boot, kBootServicesSignature);

  EFI_RUNTIME_SERVICES &Runtime = RuntimeServices_;
  Runtime.GetTime = &GetTimeEntry;
  FillUnsupported(Runtime.SetTime);
  FillUnsupported(Runtime.GetWakeupTime);
  FillUnsupported(Runtime.SetWakeupTime);
  FillUnsupported(Runtime.SetVirtualAddressMap);
  FillUnsupported(Runtime.ConvertPointer);
  FillUnsupported(Runtime.GetVariable);
  FillUnsupported(Runtime.GetNextVariableName);
  FillUnsupported(Runtime.SetVariable);
  Runtime.GetNextHighMonotonicCount = &GetNextHighMonotonicCountEntry;
  FillUnsupported(Runtime.ResetSystem);
  FillUnsupported(Runtime.UpdateCapsule);
  FillUnsupported(Runtime.QueryCapsuleCapabilities);
  FillUnsupported(Runtime.QueryVariableInfo);
  SealHeader(Runtime, kRuntimeServicesSignature);

  SystemTable_.FirmwareVendor = gFirmwareVendor;
  SystemTable_.FirmwareRevision = 0x00010000;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  SystemTable_.BootServices = &BootServices_;
  SealHeader(SystemTable_, kSystemTableSignature);

  // Driver code reaches the firmware through these, as after its entry
  // point, so code called without an entry point runs against this one.
  CaptureServiceTables(nullptr, &SystemTable_);
}

SubstituteFirmware::~SubstituteFirmware() {
  if (!Blocks_.empty() && !AcceptLiveBlocks_) {
    std::ostringstream Leaks;
    for (const auto &[Address, Block] : Blocks_) {
      Leaks << " " << Address << " (" << Block.second << " bytes)";
    }
    Violation() << "substitute firmware: " << Blocks_.size() << " pool block(s) never freed:" << Leaks.str();
  }
  for (const auto &[Address, Block] : Blocks_) {
    CheckGuards(Address);
    std::free(Block.first);
  }
  Blocks_.clear();
  BlockExtents_.clear();
  ReuseFreedMemory(false);

  // A driver that kept the tables past this firmware crashes at once
  // instead of calling into freed memory.
  if (gBootServices == &BootServices_) {
    gSystemTable = nullptr;
    gBootServices = nullptr;
    gRuntimeServices = nullptr;
  }
  gLiveFirmware = nullptr;
}

SubstituteFirmware *SubstituteFirmware::Active() { return gLiveFirmware; }

ViolationSink SetViolationSink(ViolationSink Sink) { return std::exchange(gViolationSink, Sink); }

void ReportViolation(const std::string &Report) {
  if (gViolationSink != nullptr) {
    gViolationSink(Report);
    return;
  }
  std::fprintf(stderr, "%s\n", Report.c_str());
  std::abort();
}

}  // namespace substitute
