// The substitute firmware: real UEFI service tables whose slots forward to
// the one live SubstituteFirmware object, so driver code runs on the host as
// it would under a firmware. Anything not set up here answers EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "support/efi/block_io.h"
#include "support/efi/driver_binding.h"
#include "support/efi/system_table.h"

namespace substitute {

struct InstalledProtocol;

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
  // Logged by RamBlockDevice so that transfers interleave with services.
  ReadBlocks,
  WriteBlocks,
  Count
};

const char *ServiceName(Service Which);

// One service call as the firmware saw it. Args hold the call's main
// arguments as raw words (pointers, sizes, levels), in argument order:
//   RaiseTPL, RestoreTPL: level. AllocatePool: type, size, address of the
//   pointer. FreePool, SignalEvent, CloseEvent: the block or event.
//   CreateEvent: type, level, function, context. InstallProtocolInterface:
//   address of the handle, GUID address, interface type, interface.
//   UninstallProtocolInterface: handle, GUID address, interface.
//   HandleProtocol: handle, GUID address, address of the interface pointer.
//   LocateDevicePath: GUID address, address of the path pointer, address of
//   the handle. ConnectController: controller, image list, remaining path,
//   recursive. DisconnectController: controller, image, child.
//   OpenProtocol: handle, GUID address, agent, attributes. CloseProtocol:
//   handle, GUID address, agent, controller. LocateHandleBuffer: search
//   type, GUID address, address of the count, address of the buffer pointer.
//   LocateProtocol: GUID address, registration, address of the interface
//   pointer. CopyMem: destination, source, length. SetMem: buffer, size,
//   value. GetTime: time, capabilities. GetNextHighMonotonicCount: address
//   of the count. ReadBlocks, WriteBlocks: MediaId, Lba, byte count, buffer.
// Result is the status returned; RaiseTPL records the level it returned and
// the void services record 0.
struct CallRecord {
  Service Which;
  uint64_t Args[4];
  EFI_STATUS Result;
};

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  uint32_t Attributes;
  uint32_t OpenCount;
};

class SubstituteFirmware {
 public:
  // Becomes the live firmware; a second live one aborts the test run.
  SubstituteFirmware();
  // Reports leaked pool blocks as a test failure unless AcceptLiveBlocks().
  ~SubstituteFirmware();
  SubstituteFirmware(const SubstituteFirmware &) = delete;
  SubstituteFirmware &operator=(const SubstituteFirmware &) = delete;

  static SubstituteFirmware *Active();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &RuntimeServices_; }

  // --- Call log and failure injection -------------------------------------
  const std::vector<CallRecord> &CallLog() const { return CallLog_; }
  std::vector<CallRecord> CallsOf(Service Which) const;
  uint64_t CallCount(Service Which) const;
  void ClearCallLog();
  // Benchmarks switch the log off; counts and failure injection go on.
  void SetCallLogging(bool On) { CallLogging_ = On; }
  // The Nth call of Which from now on (1-based), and the Repeat-1 calls after
  // it, return Status and do nothing else. Repeat UINT64_MAX: every call.
  void InjectFailure(Service Which, uint64_t Nth, EFI_STATUS Status, uint64_t Repeat = 1);
  void ClearFailures();

  // --- Handle database -----------------------------------------------------
  // A new handle carrying one protocol; not logged.
  EFI_HANDLE NewHandle(const EFI_GUID &Protocol, void *Interface);
  // A handle standing for a loaded image (carries a loaded-image record).
  EFI_HANDLE NewImageHandle();
  // Adds or removes a protocol directly; not logged, no rules applied.
  void AddProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  void RemoveProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol);
  bool HandleExists(EFI_HANDLE Handle) const;
  // The interface of Protocol on Handle, or null.
  void *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  std::vector<OpenRecord> OpenRecords(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Open records held with EFI_OPEN_PROTOCOL_BY_DRIVER on any protocol of any handle.
  size_t ByDriverOpenCount() const;

  // --- Task priority level -------------------------------------------------
  EFI_TPL CurrentTpl() const { return CurrentTpl_; }

  // --- Events -------------------------------------------------------------
  // Times the notification function of Event has run.
  uint64_t NotifyCount(EFI_EVENT Event) const;
  bool EventExists(EFI_EVENT Event) const;

  // --- Pool ---------------------------------------------------------------
  size_t LiveBlockCount() const { return Blocks_.size(); }
  bool IsLiveBlock(const void *Address) const { return Blocks_.count(Address) != 0; }
  uint64_t BlockSize(const void *Address) const;
  // Blocks handed out from now on start at an address that is Offset past a
  // multiple of Alignment (Alignment a power of two, Offset < Alignment).
  void SetAllocationPlacement(uint64_t Alignment, uint64_t Offset);
  // Blocks still live at destruction are accepted (memory that a driver
  // keeps for good, such as logged records).
  void AcceptLiveBlocks() { AcceptLiveBlocks_ = true; }

  // --- Runtime services ---------------------------------------------------
  // GetTime fills Time and returns Status; with WritesTime false it returns
  // Status and leaves the caller's record alone.
  void SetTime(const EFI_TIME &Time, EFI_STATUS Status = EFI_SUCCESS, bool WritesTime = true);
  void SetHighMonotonicCount(uint32_t HighCount, EFI_STATUS Status = EFI_SUCCESS);

  // --- Implementation of the services (called through the tables) ---------
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
  EFI_STATUS FreePool(void *Buffer);
  EFI_STATUS CreateEvent(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void *NotifyContext,
                         EFI_EVENT *Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                      void *Interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE Agent,
                          EFI_HANDLE Controller, uint32_t Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface);
  void CopyMem(void *Destination, const void *Source, UINTN Length);
  void SetMem(void *Buffer, UINTN Size, uint8_t Value);
  EFI_STATUS GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  EFI_STATUS GetNextHighMonotonicCount(uint32_t *HighCount);

  // Logs a call and tells whether an injected failure replaces it. Each call
  // it lets through is closed by one SetLastResult, innermost call first, so
  // calls made from inside a notification get their own results.
  bool EnterCall(Service Which, std::initializer_list<uint64_t> Args, EFI_STATUS *Injected);
  void SetLastResult(EFI_STATUS Result);

 private:
  struct Handle;
  struct Event;
  struct Failure {
    uint64_t FirstCall;
    uint64_t LastCall;
    EFI_STATUS Status;
  };

  Handle *FindHandle(EFI_HANDLE H) const;
  void DispatchPendingAbove(EFI_TPL Level);
  void RunNotify(Event *E);

  Event *FindEvent(EFI_EVENT E) const;
  static InstalledProtocol *FindInstalled(Handle *H, const EFI_GUID &Protocol);
  // Drops a handle that has no protocol left; its memory stays reserved so
  // a stale handle value never names a new handle.
  void RetireIfEmpty(Handle *H);
  // Pool blocks without a call record, for the firmware's own buffers.
  void *AllocateTracked(uint64_t Size);
  EFI_STATUS ReleaseTracked(void *Buffer);
  // Reports writes into the guard bytes around a block.
  void CheckGuards(const void *Address) const;

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};

  std::vector<CallRecord> CallLog_;
  uint64_t CallCounts_[static_cast<size_t>(Service::Count)]{};
  std::vector<std::pair<Service, Failure>> Failures_;

  // Calls per service since construction; failure injection counts these.
  uint64_t TotalCalls_[static_cast<size_t>(Service::Count)]{};
  // Records of calls still running (index, log generation), innermost last.
  std::vector<std::pair<size_t, uint64_t>> OpenCalls_;
  uint64_t LogGeneration_ = 0;
  bool CallLogging_ = true;

  std::vector<std::unique_ptr<Handle>> Handles_;
  std::vector<std::unique_ptr<Handle>> RetiredHandles_;
  std::vector<std::unique_ptr<Event>> Events_;
  std::vector<std::unique_ptr<Event>> RetiredEvents_;
  uint64_t NextPendingSequence_ = 0;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;

  std::map<const void *, std::pair<void *, uint64_t>> Blocks_;  // address -> (raw allocation, size)
  uint64_t PlacementAlignment_ = 16;
  uint64_t PlacementOffset_ = 0;
  std::map<const void *, uint64_t> BlockExtents_;  // address -> size of the raw allocation
  bool AcceptLiveBlocks_ = false;

  EFI_TIME Time_{2026, 12, 13, 10, 20, 30, 0, 0, 0, 0, 0};
  EFI_STATUS TimeStatus_ = EFI_SUCCESS;
  bool TimeWrites_ = true;
  uint32_t HighCount_ = 0;
  EFI_STATUS HighCountStatus_ = EFI_SUCCESS;
};

// Builds a packed device path from nodes; End() appends the end node.
class DevicePathBuilder {
 public:
  DevicePathBuilder &Node(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Payload = {});
  // Everything of Parent's path but its end node, so a child extends it.
  DevicePathBuilder &Prefix(const std::vector<uint8_t> &Parent);
  std::vector<uint8_t> End() const;

 private:
  std::vector<uint8_t> Bytes_;
};

// A RAM-backed Block I/O device with a transfer log, the checks a real
// controller makes, and fault injection. Its interface lies inside a
// producer record whose device-type byte sits 122 bytes past the interface.
class RamBlockDevice {
 public:
  struct Transfer {
    bool Write;
    uint32_t MediaId;
    EFI_LBA Lba;
    UINTN Bytes;
    const void *Buffer;
    EFI_STATUS Result;
  };

  RamBlockDevice(uint32_t BlockSize, uint64_t BlockCount, uint32_t IoAlign = 0);
  ~RamBlockDevice();
  RamBlockDevice(const RamBlockDevice &) = delete;
  RamBlockDevice &operator=(const RamBlockDevice &) = delete;

  EFI_BLOCK_IO_PROTOCOL *BlockIo();
  EFI_BLOCK_IO_MEDIA &Media() { return Media_; }
  std::vector<uint8_t> &Bytes() { return Bytes_; }
  void SetDeviceType(uint8_t DeviceType);

  const std::vector<Transfer> &Transfers() const { return Transfers_; }
  void ClearTransfers() { Transfers_.clear(); }
  // Transfers that broke the Block I/O rules a caller must keep (a byte
  // count that is not whole blocks, a buffer that misses IoAlign); each was
  // refused. A transfer past the last block is refused without counting here.
  uint64_t RuleViolations() const { return RuleViolations_; }

  // The Kth transfer from now (1-based) returns Status. An error status moves
  // nothing; a warning moves the data and then returns the warning.
  void FailTransfer(uint64_t Kth, EFI_STATUS Status);

  EFI_STATUS DoTransfer(bool Write, uint32_t MediaId, EFI_LBA Lba, UINTN Bytes, void *Buffer);
  // The device behind an interface that one of these devices handed out.
  static RamBlockDevice *OwnerOf(EFI_BLOCK_IO_PROTOCOL *This);

 private:
  struct ProducerRecord;
  ProducerRecord *Record_;
  EFI_BLOCK_IO_MEDIA Media_{};
  std::vector<uint8_t> Bytes_;
  std::vector<Transfer> Transfers_;
  uint64_t RuleViolations_ = 0;
  uint64_t TransfersSeen_ = 0;
  std::map<uint64_t, EFI_STATUS> PlannedFailures_;
};

}  // namespace substitute
