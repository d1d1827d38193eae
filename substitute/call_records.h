// What the substitute firmware records of each call: the services it
// answers (Service), one record type per service holding the call's
// arguments, and CallRecord, one entry of the call log.
#pragma once

#include <cstdint>
#include <variant>

#include "support/efi/block_io.h"
#include "support/efi/system_table.h"

namespace substitute {

enum class Service {
  RaiseTPL,
  RestoreTPL,
  AllocatePool,
  FreePool,
  CreateEvent,
  SignalEvent,
  CloseEvent,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  LocateDevicePath,
  ConnectController,
  DisconnectController,
  OpenProtocol,
  CloseProtocol,
  LocateHandleBuffer,
  LocateProtocol,
  CopyMem,
  SetMem,
  GetTime,
  GetNextHighMonotonicCount,
  // Transfers of a RamBlockDevice, logged, hooked and made to fail like the
  // services, so that they interleave with them in the log.
  ReadBlocks,
  WriteBlocks,
  Count
};

const char *ServiceName(Service Which);

// The arguments of one call, one record type per service, each field named
// as the service's parameter.
namespace call {
struct RaiseTPL {
  static constexpr Service Kind = Service::RaiseTPL;
  EFI_TPL NewTpl;
};
struct RestoreTPL {
  static constexpr Service Kind = Service::RestoreTPL;
  EFI_TPL OldTpl;
};
struct AllocatePool {
  static constexpr Service Kind = Service::AllocatePool;
  EFI_MEMORY_TYPE PoolType;
  UINTN Size;
  void **Buffer;
};
struct FreePool {
  static constexpr Service Kind = Service::FreePool;
  void *Buffer;
};
struct CreateEvent {
  static constexpr Service Kind = Service::CreateEvent;
  uint32_t Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  void *NotifyContext;
  EFI_EVENT *Event;
};
struct SignalEvent {
  static constexpr Service Kind = Service::SignalEvent;
  EFI_EVENT Event;
};
struct CloseEvent {
  static constexpr Service Kind = Service::CloseEvent;
  EFI_EVENT Event;
};
struct InstallProtocolInterface {
  static constexpr Service Kind = Service::InstallProtocolInterface;
  EFI_HANDLE *Handle;
  const EFI_GUID *Protocol;
  EFI_INTERFACE_TYPE InterfaceType;
  void *Interface;
};
struct UninstallProtocolInterface {
  static constexpr Service Kind = Service::UninstallProtocolInterface;
  EFI_HANDLE Handle;
  const EFI_GUID *Protocol;
  void *Interface;
};
struct HandleProtocol {
  static constexpr Service Kind = Service::HandleProtocol;
  EFI_HANDLE Handle;
  const EFI_GUID *Protocol;
  void **Interface;
};
struct LocateDevicePath {
  static constexpr Service Kind = Service::LocateDevicePath;
  const EFI_GUID *Protocol;
  EFI_DEVICE_PATH_PROTOCOL **DevicePath;
  EFI_HANDLE *Device;
};
struct ConnectController {
  static constexpr Service Kind = Service::ConnectController;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE *DriverImageHandle;
  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath;
  BOOLEAN Recursive;
};
struct DisconnectController {
  static constexpr Service Kind = Service::DisconnectController;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverImageHandle;
  EFI_HANDLE ChildHandle;
};
struct OpenProtocol {
  static constexpr Service Kind = Service::OpenProtocol;
  EFI_HANDLE Handle;
  const EFI_GUID *Protocol;
  void **Interface;
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  uint32_t Attributes;
};
struct CloseProtocol {
  static constexpr Service Kind = Service::CloseProtocol;
  EFI_HANDLE Handle;
  const EFI_GUID *Protocol;
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
};
struct LocateHandleBuffer {
  static constexpr Service Kind = Service::LocateHandleBuffer;
  EFI_LOCATE_SEARCH_TYPE SearchType;
  const EFI_GUID *Protocol;
  void *SearchKey;
  UINTN *NoHandles;
  EFI_HANDLE **Buffer;
};
struct LocateProtocol {
  static constexpr Service Kind = Service::LocateProtocol;
  const EFI_GUID *Protocol;
  void *Registration;
  void **Interface;
};
struct CopyMem {
  static constexpr Service Kind = Service::CopyMem;
  void *Destination;
  const void *Source;
  UINTN Length;
};
struct SetMem {
  static constexpr Service Kind = Service::SetMem;
  void *Buffer;
  UINTN Size;
  uint8_t Value;
};
struct GetTime {
  static constexpr Service Kind = Service::GetTime;
  EFI_TIME *Time;
  EFI_TIME_CAPABILITIES *Capabilities;
};
struct GetNextHighMonotonicCount {
  static constexpr Service Kind = Service::GetNextHighMonotonicCount;
  uint32_t *HighCount;
};
// A Block I/O transfer of a RamBlockDevice.
template <Service Direction>
struct BlockTransfer {
  static constexpr Service Kind = Direction;
  EFI_BLOCK_IO_PROTOCOL *This;
  uint32_t MediaId;
  EFI_LBA Lba;
  UINTN BufferSize;
  void *Buffer;
};
using ReadBlocks = BlockTransfer<Service::ReadBlocks>;
using WriteBlocks = BlockTransfer<Service::WriteBlocks>;
}  // namespace call

// In the order of Service, so that a record's alternative is its service.
using CallArguments =
    std::variant<call::RaiseTPL, call::RestoreTPL, call::AllocatePool, call::FreePool, call::CreateEvent,
                 call::SignalEvent, call::CloseEvent, call::InstallProtocolInterface,
                 call::UninstallProtocolInterface, call::HandleProtocol, call::LocateDevicePath,
                 call::ConnectController, call::DisconnectController, call::OpenProtocol, call::CloseProtocol,
                 call::LocateHandleBuffer, call::LocateProtocol, call::CopyMem, call::SetMem, call::GetTime,
                 call::GetNextHighMonotonicCount, call::ReadBlocks, call::WriteBlocks>;

// One service call as the firmware saw it: read its arguments through the
// accessor named for its service (Call.OpenProtocol().Attributes); reading
// them as another service's throws std::logic_error, which fails the test.
// Result is the status returned; RaiseTPL records the level it returned and
// the void services record 0.
struct CallRecord {
  Service Which;
  CallArguments Arguments;
  EFI_STATUS Result;

  template <typename Recorded>
  static CallRecord Of(const Recorded &Call);

  const call::RaiseTPL &RaiseTPL() const { return Get<call::RaiseTPL>(); }
  const call::RestoreTPL &RestoreTPL() const { return Get<call::RestoreTPL>(); }
  const call::AllocatePool &AllocatePool() const { return Get<call::AllocatePool>(); }
  const call::FreePool &FreePool() const { return Get<call::FreePool>(); }
  const call::CreateEvent &CreateEvent() const { return Get<call::CreateEvent>(); }
  const call::SignalEvent &SignalEvent() const { return Get<call::SignalEvent>(); }
  const call::CloseEvent &CloseEvent() const { return Get<call::CloseEvent>(); }
  const call::InstallProtocolInterface &InstallProtocolInterface() const {
    return Get<call::InstallProtocolInterface>();
  }
  const call::UninstallProtocolInterface &UninstallProtocolInterface() const {
    return Get<call::UninstallProtocolInterface>();
  }
  const call::HandleProtocol &HandleProtocol() const { return Get<call::HandleProtocol>(); }
  const call::LocateDevicePath &LocateDevicePath() const { return Get<call::LocateDevicePath>(); }
  const call::ConnectController &ConnectController() const { return Get<call::ConnectController>(); }
  const call::DisconnectController &DisconnectController() const { return Get<call::DisconnectController>(); }
  const call::OpenProtocol &OpenProtocol() const { return Get<call::OpenProtocol>(); }
  const call::CloseProtocol &CloseProtocol() const { return Get<call::CloseProtocol>(); }
  const call::LocateHandleBuffer &LocateHandleBuffer() const { return Get<call::LocateHandleBuffer>(); }
  const call::LocateProtocol &LocateProtocol() const { return Get<call::LocateProtocol>(); }
  const call::CopyMem &CopyMem() const { return Get<call::CopyMem>(); }
  const call::SetMem &SetMem() const { return Get<call::SetMem>(); }
  const call::GetTime &GetTime() const { return Get<call::GetTime>(); }
  const call::GetNextHighMonotonicCount &GetNextHighMonotonicCount() const {
    return Get<call::GetNextHighMonotonicCount>();
  }
  const call::ReadBlocks &ReadBlocks() const { return Get<call::ReadBlocks>(); }
  const call::WriteBlocks &WriteBlocks() const { return Get<call::WriteBlocks>(); }

 private:
  template <typename Wanted>
  const Wanted &Get() const {
    if (Which != Wanted::Kind) {
      ThrowWrongService(Wanted::Kind);
    }
    return std::get<Wanted>(Arguments);
  }
  [[noreturn]] void ThrowWrongService(Service Asked) const;
};

template <typename Recorded>
CallRecord CallRecord::Of(const Recorded &Call) {
  return CallRecord{Recorded::Kind, Call, EFI_SUCCESS};
}

}  // namespace substitute
