// A data hub on its own substitute firmware, and the calls its tests make:
// records logged under fixed GUIDs, single GetNextRecord calls that tell
// "not written" from every value the hub writes, whole drains, and filter
// events whose notifications note themselves and may call back into the hub.
// Set what start-up reads on Firmware (SetHighMonotonicCount, a failure of
// GetNextHighMonotonicCount), then StartHub.
//
//   test_support::HubRig Rig;
//   Rig.StartHub();
//   EFI_EVENT Quitter = Rig.NewFilter(EFI_DATA_RECORD_CLASS_DATA);
//   Rig.SetAction(Quitter, [&] { Rig.Unregister(Quitter); });
//   Rig.Log(EFI_DATA_RECORD_CLASS_DATA);    // Rig.Notified is {Quitter}
//
// A set-up call of the rig's own that fails (CreateEvent in NewEvent, the
// registration in NewFilter) is reported as a rule broken under the
// substitute firmware: a failure of the running test, or a stop outside one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "recordpost/hub_instance.h"
#include "substitute/substitute_firmware.h"

namespace test_support {

class HubRig {
 public:
  // What Log files its records under unless told otherwise.
  static constexpr EFI_GUID kRecordGuid = {0x11223344, 0x5566, 0x7788,
                                           {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
  static constexpr EFI_GUID kProducer = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

  // What one GetNextRecord call left behind. Its out-arguments start as
  // sentinels (the count as passed in, the record as kUnwrittenRecord).
  struct NextResult {
    EFI_STATUS Status;
    EFI_DATA_RECORD_HEADER *Record;
    uint64_t Count;
  };
  static inline EFI_DATA_RECORD_HEADER *const kUnwrittenRecord =
      reinterpret_cast<EFI_DATA_RECORD_HEADER *>(uintptr_t{0x5A5A});

  // The hub keeps its records for good, so the blocks still live when the
  // firmware goes are no leak.
  HubRig();
  ~HubRig();
  HubRig(const HubRig &) = delete;
  HubRig &operator=(const HubRig &) = delete;

  // Starts the hub as a fresh load of the driver leaves it and answers
  // InitializeHub's status; Hub is the interface installed, or null.
  EFI_STATUS StartHub();

  EFI_STATUS Log(uint64_t Class, const EFI_GUID &Guid = kRecordGuid, const std::vector<uint8_t> &Data = {});
  EFI_STATUS Log(uint64_t Class, const EFI_GUID &Guid, const void *Data, uint32_t Size);
  NextResult Next(uint64_t Count, EFI_EVENT *Filter = nullptr);
  // The counts of a whole walk (test_support/hub_drain.h).
  std::vector<uint64_t> Drain(EFI_EVENT *Filter = nullptr);

  // An EVT_NOTIFY_SIGNAL event at Tpl whose notification notes the event in
  // Notified and then runs Action, if one is set by then.
  EFI_EVENT NewEvent(std::function<void()> Action = {}, EFI_TPL Tpl = TPL_CALLBACK);
  // Replaces the notification action of an event made by NewEvent.
  void SetAction(EFI_EVENT Event, std::function<void()> Action);

  // RegisterFilterDriver at TPL_CALLBACK; no Guid, no GUID to match.
  EFI_STATUS Register(EFI_EVENT Event, uint64_t Class, const EFI_GUID *Guid = nullptr);
  // A new event registered as a filter for Class, with no GUID.
  EFI_EVENT NewFilter(uint64_t Class);
  EFI_STATUS Unregister(EFI_EVENT Event);

  // The events passed to SignalEvent, in call order, since the call log was cleared.
  std::vector<EFI_EVENT> SignalledEvents() const;

  // The hub lock: free, or held by one holder (test_support/hub_lock.h).
  bool HubIsUnlocked() const;
  bool HubIsLocked() const;
  // Takes the hub lock as some other holder would, through the driver's own
  // acquire, and answers its status; ReleaseHubLock gives it back.
  EFI_STATUS HoldHubLock();
  void ReleaseHubLock();

  substitute::SubstituteFirmware Firmware;
  EFI_DATA_HUB_PROTOCOL *Hub = nullptr;
  // The events made by NewEvent whose notifications ran, in the order they
  // ran. A notification that runs while Register registers its own event
  // (the signal a new filter gets at once) is left out, so the list holds
  // only what the calls after a registration set off.
  std::vector<EFI_EVENT> Notified;

 private:
  struct Listener;
  Listener *ListenerOf(EFI_EVENT Event);
  std::vector<std::unique_ptr<Listener>> Listeners_;
};

}  // namespace test_support
