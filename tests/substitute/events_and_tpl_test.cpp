// Notifications run at once when the level allows, otherwise at the
// RestoreTPL that lowers it; re-entrant signals from a notification work.
#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

#include "substitute_fixture.h"

namespace substitute_test {
namespace {

using substitute::Service;
using substitute::SubstituteFirmware;

// What a notification saw, and what it does when it runs.
struct Listener {
  // Every listener in a test appends to the same string, so the string shows the order in which
  // the notifications ran.
  std::string *Trace;
  char Name;
  // One entry per run, holding the TPL in force while it ran.
  std::vector<EFI_TPL> LevelsSeen;
  // Signalled once from inside the next run, then forgotten.
  EFI_EVENT SignalOnRun = nullptr;
};

// Notify appends "/" and the name only after a nested SignalEvent returns. So "oi/o" means the
// nested notification ran inside that signal, and "o/ol" means it ran after the outer one
// returned.
void EFIAPI Notify(EFI_EVENT, void *Context) {
  auto *L = static_cast<Listener *>(Context);
  SubstituteFirmware *Firmware = SubstituteFirmware::Active();
  L->LevelsSeen.push_back(Firmware->CurrentTpl());
  *L->Trace += L->Name;
  if (L->SignalOnRun != nullptr) {
    EFI_EVENT Next = L->SignalOnRun;
    // Cleared before signalling, so a notification that signals its own event runs once more
    // rather than forever.
    L->SignalOnRun = nullptr;
    Firmware->BootServices()->SignalEvent(Next);
    *L->Trace += std::string("/") + L->Name;
  }
}

class EventTest : public FirmwareTest {
 protected:
  std::string Trace;

  // L is the notification context and must outlive the event.
  EFI_EVENT Make(Listener &L, EFI_TPL Level) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, Level, &Notify, &L, &Event), EFI_SUCCESS);
    return Event;
  }
};

struct TimingCase {
  EFI_TPL CallerLevel;
  EFI_TPL NotifyLevel;
  // True exactly when NotifyLevel is above CallerLevel, as the instantiations below show.
  bool RunsInsideSignal;
};

// Gives readable parameter names in gtest output.
void PrintTo(const TimingCase &C, std::ostream *Out) {
  *Out << "caller " << C.CallerLevel << ", notify " << C.NotifyLevel;
}

class NotifyTimingTest : public EventTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(NotifyTimingTest, RunsAtOnceOnlyBelowItsLevel) {
  const TimingCase &C = GetParam();
  Listener L{&Trace, 'a', {}};
  EFI_EVENT Event = Make(L, C.NotifyLevel);
  EFI_TPL Old = Boot->RaiseTPL(C.CallerLevel);
  EXPECT_EQ(Boot->SignalEvent(Event), EFI_SUCCESS);
  // For example, caller CALLBACK and notify CALLBACK: the level is not below the event's, so the
  // count stays 0 until RestoreTPL.
  EXPECT_EQ(Firmware.NotifyCount(Event), C.RunsInsideSignal ? 1u : 0u);
  Boot->RestoreTPL(Old);
  EXPECT_EQ(Firmware.NotifyCount(Event), 1u);
  // However long it waited, each notification ran at its own level, never the caller's.
  EXPECT_EQ(L.LevelsSeen, std::vector<EFI_TPL>{C.NotifyLevel});
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Boot->CloseEvent(Event), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Levels, NotifyTimingTest,
                         ::testing::Values(TimingCase{TPL_APPLICATION, TPL_CALLBACK, true},
                                           TimingCase{TPL_APPLICATION, TPL_NOTIFY, true},
                                           TimingCase{TPL_CALLBACK, TPL_NOTIFY, true},
                                           TimingCase{TPL_CALLBACK, TPL_CALLBACK, false},
                                           TimingCase{TPL_NOTIFY, TPL_CALLBACK, false},
                                           TimingCase{TPL_NOTIFY, TPL_NOTIFY, false}));

TEST_F(EventTest, DeferredNotificationsRunHighestFirstThenInSignalOrder) {
  Listener A{&Trace, 'a', {}}, B{&Trace, 'b', {}}, C{&Trace, 'c', {}};
  EFI_EVENT EventA = Make(A, TPL_CALLBACK);
  EFI_EVENT EventB = Make(B, TPL_NOTIFY);
  EFI_EVENT EventC = Make(C, TPL_CALLBACK);
  EFI_TPL Old = Boot->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT Event : {EventA, EventB, EventC, EventA}) {
    EXPECT_EQ(Boot->SignalEvent(Event), EFI_SUCCESS);
  }
  EXPECT_EQ(Trace, "");
  // b's notification level is NOTIFY, and it runs only once the TPL drops below that.
  Boot->RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(Trace, "");
  Boot->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Trace, "b");
  // a and c share a level, so they run in the order they were first signalled.
  Boot->RestoreTPL(Old);
  EXPECT_EQ(Trace, "bac");  // a was pending once, however often it was signalled
  for (EFI_EVENT Event : {EventA, EventB, EventC}) {
    Boot->CloseEvent(Event);
  }
}

TEST_F(EventTest, ANotificationMaySignalAgainInsideItsOwnRun) {
  Listener Inner{&Trace, 'i', {}};
  Listener LowInner{&Trace, 'l', {}};
  Listener Outer{&Trace, 'o', {}};
  EFI_EVENT InnerEvent = Make(Inner, TPL_NOTIFY);
  EFI_EVENT LowEvent = Make(LowInner, TPL_CALLBACK);
  EFI_EVENT OuterEvent = Make(Outer, TPL_CALLBACK);

  // A higher-level event signalled from a notification runs inside that signal.
  Outer.SignalOnRun = InnerEvent;
  EXPECT_EQ(Boot->SignalEvent(OuterEvent), EFI_SUCCESS);
  // Inner's NOTIFY level is above Outer's CALLBACK, so Inner runs inside the nested SignalEvent,
  // before "/o".
  EXPECT_EQ(Trace, "oi/o");
  EXPECT_EQ(Inner.LevelsSeen, std::vector<EFI_TPL>{TPL_NOTIFY});

  // One at the same level waits until the running notification returns.
  Trace.clear();
  Outer.SignalOnRun = LowEvent;
  EXPECT_EQ(Boot->SignalEvent(OuterEvent), EFI_SUCCESS);
  // A same-level event stays pending until Outer returns and the level drops.
  EXPECT_EQ(Trace, "o/ol");

  // A notification that signals its own event runs again after it returns.
  Trace.clear();
  Outer.SignalOnRun = OuterEvent;
  EXPECT_EQ(Boot->SignalEvent(OuterEvent), EFI_SUCCESS);
  // The second run signals nothing, because SignalOnRun was cleared in the first.
  EXPECT_EQ(Trace, "o/oo");
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  for (EFI_EVENT Event : {InnerEvent, LowEvent, OuterEvent}) {
    Boot->CloseEvent(Event);
  }
}

TEST_F(EventTest, NestedCallsAreLoggedAfterTheSignalThatRanThem) {
  Listener Inner{&Trace, 'i', {}};
  Listener Outer{&Trace, 'o', {}};
  EFI_EVENT InnerEvent = Make(Inner, TPL_NOTIFY);
  EFI_EVENT OuterEvent = Make(Outer, TPL_CALLBACK);
  Outer.SignalOnRun = InnerEvent;
  Firmware.ClearCallLog();
  Boot->SignalEvent(OuterEvent);
  // An address that is not an event fails, and that call is still logged.
  Boot->SignalEvent(reinterpret_cast<EFI_EVENT>(&Trace));
  const auto &Log = Firmware.CallLog();
  ASSERT_EQ(Log.size(), 3u);
  // The outer call's entry comes first even though the inner call made during it finished earlier.
  EXPECT_EQ(Log[0].SignalEvent().Event, OuterEvent);
  EXPECT_EQ(Log[0].Result, EFI_SUCCESS);
  EXPECT_EQ(Log[1].SignalEvent().Event, InnerEvent);
  EXPECT_EQ(Log[2].Result, EFI_INVALID_PARAMETER);
  Boot->CloseEvent(InnerEvent);
  Boot->CloseEvent(OuterEvent);
}

TEST_F(EventTest, ClosingDropsAPendingNotificationAndForgetsTheEvent) {
  Listener L{&Trace, 'a', {}};
  EFI_EVENT Event = Make(L, TPL_CALLBACK);
  EFI_TPL Old = Boot->RaiseTPL(TPL_NOTIFY);
  // The TPL is NOTIFY and the notification level is CALLBACK, so this only queues the
  // notification.
  Boot->SignalEvent(Event);
  EXPECT_EQ(Boot->CloseEvent(Event), EFI_SUCCESS);
  Boot->RestoreTPL(Old);
  EXPECT_EQ(Trace, "");
  // The handle is forgotten, so later uses of it are rejected as invalid.
  EXPECT_FALSE(Firmware.EventExists(Event));
  EXPECT_EQ(Boot->SignalEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->CloseEvent(Event), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, CreateEventRefusesWhatItCannotNotify) {
  Listener L{&Trace, 'a', {}};
  EFI_EVENT Event = nullptr;
  // Refused in turn: no notify function, a notify level of HIGH_LEVEL, and no place to store the
  // event.
  EXPECT_EQ(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, &L, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, &Notify, &L, &Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Notify, &L, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Notify, &L, &Event), EFI_UNSUPPORTED);
  // No refused call wrote to Event.
  EXPECT_EQ(Event, nullptr);
  // A plain event can be signalled; nothing runs.
  ASSERT_EQ(Boot->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  EXPECT_EQ(Boot->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Firmware.NotifyCount(Event), 0u);
  Boot->CloseEvent(Event);
}

TEST_F(FirmwareTest, LevelsMayOnlyGoUpWithRaiseAndDownWithRestore) {
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Boot->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  // A bad raise is reported as a non-fatal test failure and leaves the level unchanged.
  EXPECT_NONFATAL_FAILURE(Boot->RaiseTPL(TPL_CALLBACK), "below the level in force");
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_NOTIFY);
  EXPECT_NONFATAL_FAILURE(Boot->RestoreTPL(TPL_HIGH_LEVEL), "above the level in force");
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_NOTIFY);
  Boot->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  // The refused raise is counted too.
  EXPECT_EQ(Firmware.CallCount(Service::RaiseTPL), 2u);
}

}  // namespace
}  // namespace substitute_test
