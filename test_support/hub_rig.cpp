/*
 * Drives the data hub's interface on the rig's firmware. StartHub installs a fresh hub, and the
 * wrappers pass their arguments through its protocol calls. Each event made by NewEvent gets a
 * Listener as its notification context. The Listener notes its event in Notified and runs its
 * action, which may call back into the hub. Register raises Registering so that the signal a
 * registration sets off at once is not noted.
 */
#include "test_support/hub_rig.h"

#include <string>

#include "test_support/fresh_hub.h"
#include "test_support/hub_drain.h"
#include "test_support/hub_lock.h"

namespace test_support {

struct HubRig::Listener {
  static void EFIAPI Notify(EFI_EVENT Event, void *Context) {
    // Context is the Listener that NewEvent created; Listeners_ keeps it for the rig's life.
    auto *Self = static_cast<Listener *>(Context);
    if (!Self->Registering) {
      Self->Rig->Notified.push_back(Event);
    }
    // A copy runs, so that the action may replace or clear itself.
    std::function<void()> Action = Self->Action;
    if (Action) {
      Action();
    }
  }
  HubRig *Rig = nullptr;
  EFI_EVENT Event = nullptr;
  std::function<void()> Action;
  // While Register registers this event.
  bool Registering = false;
};

HubRig::HubRig() { Firmware.AcceptLiveBlocks(); }

HubRig::~HubRig() = default;

EFI_STATUS HubRig::StartHub() {
  StartedHub Started = StartFreshHub(Firmware);
  Hub = Started.Hub;
  return Started.Status;
}

EFI_STATUS HubRig::Log(uint64_t Class, const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
  // An empty vector passes a null pointer with size 0.
  return Log(Class, Guid, Data.empty() ? nullptr : Data.data(), static_cast<uint32_t>(Data.size()));
}

EFI_STATUS HubRig::Log(uint64_t Class, const EFI_GUID &Guid, const void *Data, uint32_t Size) {
  EFI_GUID RecordGuid = Guid;
  EFI_GUID Producer = kProducer;
  return Hub->LogData(Hub, &RecordGuid, &Producer, Class, const_cast<void *>(Data), Size);
}

HubRig::NextResult HubRig::Next(uint64_t Count, EFI_EVENT *Filter) {
  NextResult Result{0, kUnwrittenRecord, Count};
  Result.Status = Hub->GetNextRecord(Hub, &Result.Count, Filter, &Result.Record);
  return Result;
}

std::vector<uint64_t> HubRig::Drain(EFI_EVENT *Filter) {
  std::vector<uint64_t> Counts;
  DrainRecords(Hub, Filter,
               [&](const EFI_DATA_RECORD_HEADER *Record) { Counts.push_back(Record->LogMonotonicCount); });
  return Counts;
}

EFI_EVENT HubRig::NewEvent(std::function<void()> Action, EFI_TPL Tpl) {
  // Each Listener sits behind a unique_ptr, so the Context pointer given to CreateEvent stays
  // valid when Listeners_ grows.
  auto Owned = std::make_unique<Listener>();
  Owned->Rig = this;
  Owned->Action = std::move(Action);
  EFI_STATUS Status =
      Firmware.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, &Listener::Notify, Owned.get(), &Owned->Event);
  if (Status != EFI_SUCCESS) {
    // The failure is reported, yet the listener is still kept and its Event is returned as
    // CreateEvent left it.
    substitute::ReportViolation("HubRig::NewEvent: CreateEvent answered " + std::to_string(Status));
  }
  Listeners_.push_back(std::move(Owned));
  return Listeners_.back()->Event;
}

void HubRig::SetAction(EFI_EVENT Event, std::function<void()> Action) {
  if (Listener *Each = ListenerOf(Event)) {
    Each->Action = std::move(Action);
  }
}

EFI_STATUS HubRig::Register(EFI_EVENT Event, uint64_t Class, const EFI_GUID *Guid) {
  EFI_GUID Copy = Guid != nullptr ? *Guid : EFI_GUID{};
  Listener *Registered = ListenerOf(Event);
  // An event not made by NewEvent has no listener, so nothing is flagged for it.
  if (Registered != nullptr) {
    // The flag is raised only for the length of the call, so this registration's immediate signal
    // stays out of Notified and later notifications do not.
    Registered->Registering = true;
  }
  EFI_STATUS Status = Hub->RegisterFilterDriver(Hub, Event, TPL_CALLBACK, Class, Guid != nullptr ? &Copy : nullptr);
  if (Registered != nullptr) {
    Registered->Registering = false;
  }
  return Status;
}

EFI_EVENT HubRig::NewFilter(uint64_t Class) {
  EFI_EVENT Event = NewEvent();
  EFI_STATUS Status = Register(Event, Class);
  if (Status != EFI_SUCCESS) {
    substitute::ReportViolation("HubRig::NewFilter: RegisterFilterDriver answered " + std::to_string(Status));
  }
  return Event;
}

EFI_STATUS HubRig::Unregister(EFI_EVENT Event) { return Hub->UnregisterFilterDriver(Hub, Event); }

std::vector<EFI_EVENT> HubRig::SignalledEvents() const {
  std::vector<EFI_EVENT> Events;
  // This reads the firmware's own log of SignalEvent calls rather than Notified, so it also lists
  // the signals sent during registrations.
  for (const auto &Call : Firmware.CallsOf(substitute::Service::SignalEvent)) {
    Events.push_back(Call.SignalEvent().Event);
  }
  return Events;
}

bool HubRig::HubIsUnlocked() const { return HubLockIsFree(gHubInstance); }

bool HubRig::HubIsLocked() const { return HubLockIsHeldOnce(gHubInstance); }

EFI_STATUS HubRig::HoldHubLock() { return test_support::HoldHubLock(gHubInstance); }

void HubRig::ReleaseHubLock() { test_support::ReleaseHubLock(gHubInstance); }

HubRig::Listener *HubRig::ListenerOf(EFI_EVENT Event) {
  // A linear search; it answers null for events that did not come from NewEvent.
  for (auto &Each : Listeners_) {
    if (Each->Event == Event) {
      return Each.get();
    }
  }
  return nullptr;
}

}  // namespace test_support
