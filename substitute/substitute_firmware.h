// The substitute firmware: real UEFI service tables whose slots forward to
// the one live SubstituteFirmware object, so driver code runs on the host as
// it would under a firmware. Anything not set up here answers EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "substitute/call_records.h"
#include "substitute/device_paths.h"
#include "substitute/ram_block_device.h"
#include "support/efi/block_io.h"
#include "support/efi/driver_binding.h"
#include "support/efi/system_table.h"

namespace substitute {

struct InstalledProtocol;

// --- Broken rules -----------------------------------------------------------
// A rule that a caller of this firmware broke (a pool block written outside
// its bounds, freed twice or never freed, a level lowered by RaiseTPL, a
// misuse of the firmware's own controls), as one line of text.
using ViolationSink = void (*)(const std::string &Report);
// Sends reports to Sink from now on and returns the sink it replaces. Null
// restores the default, which prints the report and aborts, so that a
// fuzzer or benchmark stops at the first one; host tests turn reports into
// test failures instead (test_support's main).
ViolationSink SetViolationSink(ViolationSink Sink);
void ReportViolation(const std::string &Report);

// --- Hooks --------------------------------------------------------------------
// A hook placed by SubstituteFirmware::Before or Instead. It stays in force
// until this object is destroyed or Release()d, or until its firmware is.
class ServiceHook {
 public:
  ServiceHook() = default;
  ServiceHook(ServiceHook &&) noexcept = default;
  ServiceHook &operator=(ServiceHook &&Other) noexcept;
  ~ServiceHook() { Release(); }
  ServiceHook(const ServiceHook &) = delete;
  ServiceHook &operator=(const ServiceHook &) = delete;

  void Release();

  struct Entry;

 private:
  friend class SubstituteFirmware;
  explicit ServiceHook(std::weak_ptr<Entry> Placed) : Placed_(std::move(Placed)) {}
  std::weak_ptr<Entry> Placed_;
};

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  uint32_t Attributes;
  uint32_t OpenCount;
};

class SubstituteFirmware {
 public:
  // Becomes the live firmware, and sets the drivers' service-table globals
  // to its tables; a second live one aborts the test run.
  SubstituteFirmware();
  // Reports leaked pool blocks unless AcceptLiveBlocks(); ends every hook.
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
  // The services of the logged calls in call order: all of them, or only
  // those Among names (ServicesCalled({Service::FreePool, Service::CloseProtocol})).
  std::vector<Service> ServicesCalled(std::initializer_list<Service> Among = {}) const;
  uint64_t CallCount(Service Which) const;
  void ClearCallLog();
  // Benchmarks switch the log off; counts and failure injection go on.
  void SetCallLogging(bool On) { CallLogging_ = On; }
  // The Nth call of Which from now on (1-based), and the Repeat-1 calls after
  // it, answer Status. An error answers in place of the service, which does
  // nothing; a warning lets the service do its work and then replaces its
  // answer, if that was a success. Repeat UINT64_MAX: every call. Transfers
  // of a RamBlockDevice (ReadBlocks, WriteBlocks) are counted and planned
  // here like any service. This is the one way to make a service fail; an
  // EFI_SUCCESS planned here changes nothing.
  void InjectFailure(Service Which, uint64_t Nth, EFI_STATUS Status, uint64_t Repeat = 1);
  void ClearFailures();

  // --- Hooks ----------------------------------------------------------------
  // Run runs each time Which is called, after the call is logged and before
  // the firmware answers it, whatever the answer will be. It sees the call's
  // arguments (its Result is not known yet) and may call services itself.
  ServiceHook Before(Service Which, std::function<void(const CallRecord &)> Run);
  // Answer answers each call of Which in place of the firmware, unless an
  // injected error answers first; the newest such hook of a service wins.
  // RaiseTPL and RestoreTPL answer no status and take Before hooks only.
  ServiceHook Instead(Service Which, std::function<EFI_STATUS(const CallRecord &)> Answer);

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
  size_t LiveBlockCount() const { return LiveBlocks_.size(); }
  bool IsLiveBlock(const void *Address) const { return LiveBlocks_.count(Address) != 0; }
  uint64_t BlockSize(const void *Address) const;
  // Blocks handed out from now on start at an address that is Offset past a
  // multiple of Alignment (Alignment a power of two, Offset < Alignment).
  void SetAllocationPlacement(uint64_t Alignment, uint64_t Offset);
  // Blocks still live at destruction are accepted (memory that a driver
  // keeps for good, such as logged records).
  void AcceptLiveBlocks() { AcceptLiveBlocks_ = true; }
  // With On, the host memory of a freed block is kept (a few at a time) and
  // handed out again for a later block of the same size and placement,
  // instead of going back to the host; under AddressSanitizer it stays
  // poisoned until then, so a use after FreePool is still reported. For
  // fuzzers, where every request allocates and frees a bounce buffer of up to
  // a quarter MiB and fresh host memory costs page faults each time. Blocks
  // are filled and checked exactly as without it. Off gives the kept memory back.
  void ReuseFreedMemory(bool On);

  // --- Runtime services ---------------------------------------------------
  // What GetTime and GetNextHighMonotonicCount hand out from now on. To have
  // either fail or warn, InjectFailure.
  void SetTime(const EFI_TIME &Time);
  void SetHighMonotonicCount(uint32_t HighCount);

  // --- The services --------------------------------------------------------
  // One member per service row of service_list.h, named and typed as its
  // table slot (EFI_STATUS FreePool(void *Buffer)); the tables' trampolines
  // call these. Each answers through Serve (RaiseTPL and RestoreTPL, which
  // answer no status, through Admit and Close).
  template <typename Result, typename... Parameters>
  using ServiceFunction = Result(Parameters...);
#define SUBSTITUTE_SERVICE(Table, Result, Name, Fields) ServiceFunction<Result Fields> Name;
#define SUBSTITUTE_TRANSFER(Name, Fields)
#define SUBSTITUTE_FIELD(Type, Field) , Type
#include "substitute/service_list.h"

  // How the firmware answers a call: logs it, runs its Before hooks, then
  // lets an injected error, an Instead hook or Body answer, and records the
  // result. Used by the services above and by RamBlockDevice's transfers.
  template <typename Recorded, typename Body>
  EFI_STATUS Serve(const Recorded &Call, Body &&Run);

 private:
  // What Admit decided for one call.
  struct Admission {
    bool Refused = false;           // an injected error answers: Status
    EFI_STATUS Status = EFI_SUCCESS;
    EFI_STATUS Warning = EFI_SUCCESS;  // an injected warning, applied to a success
    // Hooks are never erased before the firmware goes, so a plain pointer holds.
    ServiceHook::Entry *Instead = nullptr;
  };
  // Logs and counts a call, runs its Before hooks and finds how it is
  // answered. Every call it does not refuse is closed by one Close,
  // innermost call first, so calls made from inside a notification or a
  // hook get their own results.
  Admission Admit(const CallRecord &Record);
  void Close(EFI_STATUS Result);
  ServiceHook Place(Service Which, std::shared_ptr<ServiceHook::Entry> Hook);

  struct Handle;
  struct Event;
  struct Failure {
    uint64_t FirstCall;
    uint64_t LastCall;
    EFI_STATUS Status;
  };
  // What the firmware keeps of one service.
  struct ServiceState {
    uint64_t LoggedCalls = 0;  // since ClearCallLog: CallCount
    uint64_t AllCalls = 0;     // since construction: failure injection counts these
    std::vector<Failure> Failures;  // in the order planned
    // In the order placed; released hooks stay, marked so.
    std::vector<std::shared_ptr<ServiceHook::Entry>> Hooks;
  };
  // A call that has not returned yet: where its record is, and in which
  // generation of the log.
  struct OpenCall {
    size_t LogIndex;
    uint64_t Generation;
  };

  // A host allocation: a pool block and its guard bytes, or spare memory.
  struct HostMemory {
    void *Start;
    uint64_t Size;
  };
  struct PoolBlock {
    HostMemory Host;  // the block lies inside, guard bytes around it
    uint64_t Size;    // as the caller asked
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
  // Counts, planned failures and hooks of each service, indexed by Service.
  ServiceState Services_[static_cast<size_t>(Service::Count)];
  // Calls still running, innermost last.
  std::vector<OpenCall> OpenCalls_;
  uint64_t LogGeneration_ = 0;
  bool CallLogging_ = true;

  std::vector<std::unique_ptr<Handle>> Handles_;
  std::vector<std::unique_ptr<Handle>> RetiredHandles_;
  std::vector<std::unique_ptr<Event>> Events_;
  std::vector<std::unique_ptr<Event>> RetiredEvents_;
  uint64_t NextPendingSequence_ = 0;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;

  // Live pool blocks by the address handed out.
  std::map<const void *, PoolBlock> LiveBlocks_;
  uint64_t PlacementAlignment_ = 16;
  uint64_t PlacementOffset_ = 0;
  bool AcceptLiveBlocks_ = false;
  // Host memory of freed blocks kept by ReuseFreedMemory, oldest first.
  std::vector<HostMemory> SpareMemory_;
  bool ReuseFreed_ = false;

  EFI_TIME Time_{2026, 12, 13, 10, 20, 30, 0, 0, 0, 0, 0};
  uint32_t HighCount_ = 0;
};

}  // namespace substitute
