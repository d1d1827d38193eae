// A data hub started on a fresh substitute firmware, with filter events whose
// notification functions record when they run and may call back into the hub.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "recordpost/hub_instance.h"
#include "substitute/substitute_firmware.h"
#include "test_support/fresh_hub.h"
#include "test_support/hub_drain.h"
#include "substitute/guid.h"

namespace hub_test {

using substitute::Service;
using substitute::SameGuid;

constexpr EFI_GUID kZeroGuid = {};
constexpr EFI_GUID kGuidA = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
constexpr EFI_GUID kGuidB = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
// kGuidA but for its last byte.
constexpr EFI_GUID kGuidANearly = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x02}};
constexpr EFI_GUID kProducer = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

constexpr uint64_t kData = EFI_DATA_RECORD_CLASS_DATA;
constexpr uint64_t kError = EFI_DATA_RECORD_CLASS_ERROR;

// What one GetNextRecord call left behind. Out-arguments start as sentinels
// so that "not written" can be told from every value the hub writes.
struct NextResult {
  EFI_STATUS Status;
  EFI_DATA_RECORD_HEADER *Record;
  uint64_t Count;
};
inline EFI_DATA_RECORD_HEADER *const kUnwrittenRecord = reinterpret_cast<EFI_DATA_RECORD_HEADER *>(uintptr_t{0x5A5A});

class HubFixture : public ::testing::Test {
 protected:
  // Firmware settings that start-up reads are made before StartHub.
  void SetUp() override { Firmware.AcceptLiveBlocks(); }

  EFI_STATUS StartHub() {
    test_support::StartedHub Started = test_support::StartFreshHub(Firmware);
    Hub = Started.Hub;
    return Started.Status;
  }

  EFI_STATUS Log(uint64_t Class, const EFI_GUID &Guid = kGuidA, std::vector<uint8_t> Data = {}) {
    EFI_GUID RecordGuid = Guid;
    EFI_GUID Producer = kProducer;
    return Hub->LogData(Hub, &RecordGuid, &Producer, Class, Data.empty() ? nullptr : Data.data(),
                        static_cast<uint32_t>(Data.size()));
  }

  NextResult Next(uint64_t Count, EFI_EVENT *Filter = nullptr) {
    NextResult Result{0, kUnwrittenRecord, Count};
    Result.Status = Hub->GetNextRecord(Hub, &Result.Count, Filter, &Result.Record);
    return Result;
  }

  // The counts of a whole walk: a start, then each count handed back until 0.
  std::vector<uint64_t> Drain(EFI_EVENT *Filter = nullptr) {
    std::vector<uint64_t> Counts;
    test_support::DrainRecords(Hub, Filter, [&](const EFI_DATA_RECORD_HEADER *Record) {
      Counts.push_back(Record->LogMonotonicCount);
    });
    return Counts;
  }

  // An EVT_NOTIFY_SIGNAL event at Tpl whose notification appends the event to
  // Notified and then runs Action, if one is set by then.
  EFI_EVENT NewEvent(std::function<void()> Action = {}, EFI_TPL Tpl = TPL_CALLBACK) {
    auto Owned = std::make_unique<Listener>();
    Owned->Fixture = this;
    Owned->Action = std::move(Action);
    EFI_STATUS Status = Firmware.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, &Listener::Notify, Owned.get(),
                                                             &Owned->Event);
    EXPECT_EQ(Status, EFI_SUCCESS);
    Listeners.push_back(std::move(Owned));
    return Listeners.back()->Event;
  }
  // Replaces the notification action of an event made by NewEvent.
  void SetAction(EFI_EVENT Event, std::function<void()> Action) {
    for (auto &Each : Listeners) {
      if (Each->Event == Event) {
        Each->Action = std::move(Action);
      }
    }
  }

  EFI_STATUS Register(EFI_EVENT Event, uint64_t Class, const EFI_GUID *Guid = nullptr) {
    EFI_GUID Copy = Guid != nullptr ? *Guid : kZeroGuid;
    return Hub->RegisterFilterDriver(Hub, Event, TPL_CALLBACK, Class, Guid != nullptr ? &Copy : nullptr);
  }
  // A new event registered as a filter for Class, with no GUID.
  EFI_EVENT NewFilter(uint64_t Class) {
    EFI_EVENT Event = NewEvent();
    EXPECT_EQ(Register(Event, Class), EFI_SUCCESS);
    return Event;
  }
  EFI_STATUS Unregister(EFI_EVENT Event) { return Hub->UnregisterFilterDriver(Hub, Event); }

  // The events passed to SignalEvent, in call order, since the call log was cleared.
  std::vector<EFI_EVENT> SignalledEvents() const {
    std::vector<EFI_EVENT> Events;
    for (const auto &Call : Firmware.CallsOf(Service::SignalEvent)) {
      Events.push_back(Call.SignalEvent().Event);
    }
    return Events;
  }

  substitute::SubstituteFirmware Firmware;
  EFI_DATA_HUB_PROTOCOL *Hub = nullptr;
  std::vector<EFI_EVENT> Notified;

 private:
  struct Listener {
    static void EFIAPI Notify(EFI_EVENT Event, void *Context) {
      auto *Self = static_cast<Listener *>(Context);
      Self->Fixture->Notified.push_back(Event);
      // A copy runs, so that the action may replace or clear itself.
      std::function<void()> Action = Self->Action;
      if (Action) {
        Action();
      }
    }
    HubFixture *Fixture = nullptr;
    EFI_EVENT Event = nullptr;
    std::function<void()> Action;
  };
  std::vector<std::unique_ptr<Listener>> Listeners;
};

// The common case: a hub already started, counter seeded with 0.
class StartedHub : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    Firmware.InjectFailure(Service::GetNextHighMonotonicCount, 1, EFI_UNSUPPORTED);
    ASSERT_EQ(StartHub(), EFI_SUCCESS);
    ASSERT_NE(Hub, nullptr);
    Firmware.ClearCallLog();
  }
};

}  // namespace hub_test
