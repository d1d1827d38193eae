// The call log, failure injection and hooks: what happens to every call
// before and after the service itself runs.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "substitute/firmware_internals.h"

namespace substitute {
namespace {

// Every alternative of CallArguments sits at the index of its own service.
template <size_t... Index>
constexpr bool AlternativesFollowServices(std::index_sequence<Index...>) {
  // Folds && over every index. A single alternative whose Kind is not the Service with its own
  // index makes the result false, and the assertion below then fails at compile time.
  return ((std::variant_alternative_t<Index, CallArguments>::Kind == static_cast<Service>(Index)) && ...);
}
static_assert(std::variant_size_v<CallArguments> == static_cast<size_t>(Service::Count));
static_assert(AlternativesFollowServices(std::make_index_sequence<std::variant_size_v<CallArguments>>()));

}  // namespace

void CallRecord::ThrowWrongService(Service Asked) const {
  throw std::logic_error(std::string("a call record of ") + ServiceName(Which) + " was read as one of " +
                         ServiceName(Asked));
}

// Returns copies in log order. It sees only calls logged while CallLogging_ was on and since the
// last ClearCallLog.
std::vector<CallRecord> SubstituteFirmware::CallsOf(Service Which) const {
  std::vector<CallRecord> Calls;
  for (const CallRecord &Record : CallLog_) {
    if (Record.Which == Which) {
      Calls.push_back(Record);
    }
  }
  return Calls;
}

// An empty Among keeps every logged call. A service listed twice in Among still adds each call
// only once.
std::vector<Service> SubstituteFirmware::ServicesCalled(std::initializer_list<Service> Among) const {
  std::vector<Service> Services;
  for (const CallRecord &Record : CallLog_) {
    if (Among.size() == 0 || std::find(Among.begin(), Among.end(), Record.Which) != Among.end()) {
      Services.push_back(Record.Which);
    }
  }
  return Services;
}

// LoggedCalls rises on every admission even with logging off, and ClearCallLog zeroes it.
// AllCalls, which numbers calls for injected failures, is never reset.
uint64_t SubstituteFirmware::CallCount(Service Which) const {
  return Services_[static_cast<size_t>(Which)].LoggedCalls;
}

void SubstituteFirmware::ClearCallLog() {
  CallLog_.clear();
  for (ServiceState &State : Services_) {
    State.LoggedCalls = 0;
  }
  // Calls still running keep their results off the cleared log.
  LogGeneration_ += 1;
}

// Nth counts from the calls already seen. With AllCalls at 5, Nth 2 and Repeat 3, calls 7 through
// 9 fail.
void SubstituteFirmware::InjectFailure(Service Which, uint64_t Nth, EFI_STATUS Status, uint64_t Repeat) {
  if (Which == Service::RaiseTPL || Which == Service::RestoreTPL || Which == Service::CopyMem ||
      Which == Service::SetMem || Which == Service::Count) {
    Violation() << "substitute firmware: " << ServiceName(Which) << " cannot fail";
    return;
  }
  if (Nth == 0 || Repeat == 0) {
    Violation() << "substitute firmware: InjectFailure counts calls from 1 and needs Repeat >= 1";
    return;
  }
  ServiceState &State = Services_[static_cast<size_t>(Which)];
  uint64_t Seen = State.AllCalls;
  // Both bounds saturate at UINT64_MAX rather than wrap, so an overflowing plan reaches at most
  // the last call number.
  uint64_t First = Seen + Nth < Seen ? UINT64_MAX : Seen + Nth;
  uint64_t Last = First + (Repeat - 1) < First ? UINT64_MAX : First + (Repeat - 1);
  State.Failures.push_back({First, Last, Status});
}

void SubstituteFirmware::ClearFailures() {
  for (ServiceState &State : Services_) {
    State.Failures.clear();
  }
}

ServiceHook SubstituteFirmware::Before(Service Which, std::function<void(const CallRecord &)> Run) {
  auto Hook = std::make_shared<ServiceHook::Entry>();
  Hook->Run = std::move(Run);
  return Place(Which, std::move(Hook));
}

ServiceHook SubstituteFirmware::Instead(Service Which, std::function<EFI_STATUS(const CallRecord &)> Answer) {
  if (Which == Service::RaiseTPL || Which == Service::RestoreTPL) {
    Violation() << "substitute firmware: " << ServiceName(Which) << " answers no status and takes Before hooks only";
    return ServiceHook();
  }
  auto Hook = std::make_shared<ServiceHook::Entry>();
  Hook->Answer = std::move(Answer);
  return Place(Which, std::move(Hook));
}

// State keeps a shared owner of the entry. Releasing the handle only marks the entry, and the
// entry stays in the vector.
ServiceHook SubstituteFirmware::Place(Service Which, std::shared_ptr<ServiceHook::Entry> Hook) {
  if (Which == Service::Count) {
    Violation() << "substitute firmware: a hook needs a service";
    return ServiceHook();
  }
  Services_[static_cast<size_t>(Which)].Hooks.push_back(Hook);
  return ServiceHook(Hook);
}

SubstituteFirmware::Admission SubstituteFirmware::Admit(const CallRecord &Record) {
  ServiceState &State = Services_[static_cast<size_t>(Record.Which)];
  size_t LogIndex = SIZE_MAX;
  if (CallLogging_) {
    CallLog_.push_back(Record);
    LogIndex = CallLog_.size() - 1;
  }
  uint64_t Generation = LogGeneration_;
  State.LoggedCalls += 1;
  uint64_t Number = ++State.AllCalls;

  Admission Admitted;
  // By index: a hook may place further hooks while it runs.
  std::vector<std::shared_ptr<ServiceHook::Entry>> &Hooks = State.Hooks;
  // Size is re-read on each pass, so hooks placed by a Run hook are visited during this same call.
  for (size_t Position = 0; Position < Hooks.size(); ++Position) {
    ServiceHook::Entry *Hook = Hooks[Position].get();
    if (Hook->Released) {
      continue;
    }
    if (Hook->Run) {
      Hook->Run(Record);
    } else {
      // When several Instead hooks are live, the one placed last wins.
      Admitted.Instead = Hook;
    }
  }

  for (const Failure &Planned : State.Failures) {
    if (Number < Planned.FirstCall || Number > Planned.LastCall) {
      continue;
    }
    // A non-error plan is a warning: the service still runs. Only the first plan that matches the
    // call number counts.
    if (!EFI_ERROR(Planned.Status)) {
      Admitted.Warning = Planned.Status;
      break;
    }
    // If a hook cleared the log during this call, LogIndex no longer names this call's entry.
    if (Generation == LogGeneration_ && LogIndex < CallLog_.size()) {
      CallLog_[LogIndex].Result = Planned.Status;
    }
    Admitted.Refused = true;
    Admitted.Status = Planned.Status;
    // A refused call skips any Instead hook and opens no call, so no Close is expected for it.
    Admitted.Instead = nullptr;
    return Admitted;
  }
  OpenCalls_.push_back({LogIndex, Generation});
  return Admitted;
}

// Pops the most recent open call, so nested calls must close in reverse order of admission.
void SubstituteFirmware::Close(EFI_STATUS Result) {
  if (OpenCalls_.empty()) {
    return;
  }
  OpenCall Closed = OpenCalls_.back();
  OpenCalls_.pop_back();
  if (Closed.Generation == LogGeneration_ && Closed.LogIndex < CallLog_.size()) {
    CallLog_[Closed.LogIndex].Result = Result;
  }
}

// Releases its own hook before taking Other's. Self-assignment is a no-op.
ServiceHook &ServiceHook::operator=(ServiceHook &&Other) noexcept {
  if (this != &Other) {
    Release();
    Placed_ = std::move(Other.Placed_);
  }
  return *this;
}

// Does nothing to an entry that has already been destroyed. Either way the handle is left empty.
void ServiceHook::Release() {
  if (std::shared_ptr<Entry> Hook = Placed_.lock()) {
    Hook->Released = true;
  }
  Placed_.reset();
}

}  // namespace substitute
