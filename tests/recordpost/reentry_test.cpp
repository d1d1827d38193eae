// Notification functions that call back into the hub from inside LogData's
// and RegisterFilterDriver's SignalEvent, as a firmware runs them, and calls
// that arrive while the hub lock is held.
#include <string>
#include <utility>

#include "tests/recordpost/hub_fixture.h"

namespace hub_test {
namespace {

class ReentryTest : public StartedHubTest {
 protected:
  void ExpectLockFree() {
    EXPECT_TRUE(HubIsUnlocked());
    EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
  }
};

TEST_F(ReentryTest, FilterThatLogsARecordInsideTheSignal) {
  EFI_EVENT Logger = NewFilter(kData);
  EFI_EVENT Watcher = NewFilter(kData | kError);
  EFI_STATUS Inner = EFI_UNSUPPORTED;
  SetAction(Logger, [&] {
    SetAction(Logger, {});
    Inner = Log(kError, kGuidB);
    // The nested LogData has stored and counted its record before returning,
    // while the outer call is still waiting on this notification.
    EXPECT_EQ(gHubInstance.NextLogCount, 2u);
  });
  std::vector<uint64_t> WatcherSaw;
  SetAction(Watcher, [&] { WatcherSaw.push_back(gHubInstance.NextLogCount); });
  Firmware.ClearCallLog();

  ASSERT_EQ(Log(kData, kGuidA), EFI_SUCCESS);
  EXPECT_EQ(Inner, EFI_SUCCESS);
  // The nested record's signal to Watcher waits for Logger's notification to
  // end; then the outer walk reaches Watcher.
  EXPECT_EQ(SignalledEvents(), (std::vector<EFI_EVENT>{Logger, Watcher, Watcher}));
  EXPECT_EQ(Notified, (std::vector<EFI_EVENT>{Logger, Watcher, Watcher}));
  EXPECT_EQ(WatcherSaw, (std::vector<uint64_t>{2, 2}));

  NextResult First = Next(0);
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  EXPECT_EQ(First.Record->DataRecordClass, kData);
  EXPECT_EQ(First.Count, 1u);
  NextResult Second = Next(1);
  ASSERT_EQ(Second.Status, EFI_SUCCESS);
  EXPECT_EQ(Second.Record->DataRecordClass, kError);
  EXPECT_TRUE(SameGuid(Second.Record->DataRecordGuid, kGuidB));
  EXPECT_EQ(Second.Count, 0u);
  ExpectLockFree();
}

TEST_F(ReentryTest, FilterThatUnregistersItselfAndTheWalkGoesOn) {
  EFI_EVENT Quitter = NewFilter(kData);
  EFI_EVENT After = NewFilter(kData);
  EFI_EVENT Last = NewFilter(kData);
  std::vector<EFI_STATUS> Inner;
  SetAction(Quitter, [&] { Inner.push_back(Unregister(Quitter)); });
  SetAction(Last, [&] { Inner.push_back(Unregister(Last)); });

  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EXPECT_EQ(Inner, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS}));
  EXPECT_EQ(Notified, (std::vector<EFI_EVENT>{Quitter, After, Last}));
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EXPECT_EQ(Notified, (std::vector<EFI_EVENT>{Quitter, After, Last, After}));
  EXPECT_EQ(Next(0, &Quitter).Status, EFI_INVALID_PARAMETER);
  ExpectLockFree();
}

TEST_F(ReentryTest, FilterUnregisteredBeforeTheWalkReachesItIsNotVisited) {
  EFI_EVENT First = NewFilter(kData);
  EFI_EVENT Second = NewFilter(kData);
  EFI_EVENT Third = NewFilter(kData);
  EFI_STATUS Inner = EFI_UNSUPPORTED;
  SetAction(First, [&] { Inner = Unregister(Second); });

  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EXPECT_EQ(Inner, EFI_SUCCESS);
  EXPECT_EQ(Notified, (std::vector<EFI_EVENT>{First, Third}));
}

// Four filters of one class, A to D in registration order, and E, an event
// not yet registered. While the first LogData signals one of them, its
// notification changes registrations; every entry the walk reaches
// unregistered is passed over without a signal, and the walk follows that
// entry's kept link on to the rest of the list. A registration signals its
// event at once and adds an entry at the tail, which the walk then reaches.
enum class Change { Unregister, Register };
struct WalkCase {
  const char *Name;
  char Changer;
  std::vector<std::pair<Change, char>> Changes;
  std::string FirstLogSignals;
  std::string SecondLogSignals;
};
void PrintTo(const WalkCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SignallingWalkTest : public ReentryTest, public ::testing::WithParamInterface<WalkCase> {
 protected:
  // The events signalled since the call log was cleared, as filter letters.
  std::string SignalledLetters(const EFI_EVENT (&Filters)[5]) const {
    std::string Letters;
    for (EFI_EVENT Event : SignalledEvents()) {
      char Letter = '?';
      for (int Index = 0; Index < 5; ++Index) {
        if (Filters[Index] == Event) Letter = static_cast<char>('A' + Index);
      }
      Letters += Letter;
    }
    return Letters;
  }
};

TEST_P(SignallingWalkTest, SignalsOnlyEntriesStillRegisteredWhenReached) {
  const WalkCase &Case = GetParam();
  EFI_EVENT Filters[5];
  for (int Index = 0; Index < 4; ++Index) Filters[Index] = NewFilter(kData);
  Filters[4] = NewEvent();
  EFI_EVENT Changer = Filters[Case.Changer - 'A'];
  std::vector<EFI_STATUS> Results;
  SetAction(Changer, [&] {
    SetAction(Changer, {});
    for (auto [What, Letter] : Case.Changes) {
      EFI_EVENT Event = Filters[Letter - 'A'];
      Results.push_back(What == Change::Unregister ? Unregister(Event) : Register(Event, kData));
    }
  });
  Firmware.ClearCallLog();

  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EXPECT_EQ(Results, std::vector<EFI_STATUS>(Case.Changes.size(), EFI_SUCCESS));
  EXPECT_EQ(SignalledLetters(Filters), Case.FirstLogSignals);
  Firmware.ClearCallLog();
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EXPECT_EQ(SignalledLetters(Filters), Case.SecondLogSignals);
  ExpectLockFree();
}

INSTANTIATE_TEST_SUITE_P(
    ChangesMadeInANotification, SignallingWalkTest,
    ::testing::Values(
        WalkCase{"FirstUnregistersItselfThenTheNext", 'A', {{Change::Unregister, 'A'}, {Change::Unregister, 'B'}},
                 "ACD", "CD"},
        // B: once for its new registration, once when the walk reaches its new entry at the tail.
        WalkCase{"FirstUnregistersItselfThenTheNextWhichRegistersAgain",
                 'A',
                 {{Change::Unregister, 'A'}, {Change::Unregister, 'B'}, {Change::Register, 'B'}},
                 "ABCDB",
                 "CDB"},
        WalkCase{"FirstUnregistersItselfAndOneFurtherAhead", 'A',
                 {{Change::Unregister, 'A'}, {Change::Unregister, 'C'}}, "ABD", "BD"},
        WalkCase{"FirstRegistersANewcomer", 'A', {{Change::Register, 'E'}}, "AEBCDE", "ABCDE"},
        // The last entry's link pointed back at the list head when the walk
        // signalled it; only a link read after the signal leads on to E.
        WalkCase{"LastRegistersANewcomer", 'D', {{Change::Register, 'E'}}, "ABCDEE", "ABCDE"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Its first drain ends at the only record of its class and sets no resume
// point, so the next drain starts over once; from then on each resumes.
TEST_F(ReentryTest, FilterThatDrainsInsideEverySignalFollowsTheResumeRule) {
  EFI_EVENT Reader = NewEvent();
  std::vector<uint64_t> Read;
  SetAction(Reader, [&] {
    for (uint64_t Count : Drain(&Reader)) Read.push_back(Count);
  });
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  ASSERT_EQ(Log(kError), EFI_SUCCESS);
  ASSERT_EQ(Register(Reader, kData), EFI_SUCCESS);
  for (int Index = 0; Index < 4; ++Index) {
    ASSERT_EQ(Log(Index % 2 == 0 ? kData : kError), EFI_SUCCESS);
  }
  EXPECT_EQ(Read, (std::vector<uint64_t>{0, 0, 2, 4}));
}

// A firmware service that the hub calls with its lock held, here GetTime,
// enters the hub again, as a notification above TPL_NOTIFY could.
class LockedReentryTest : public ReentryTest {
 protected:
  void SetUp() override {
    ReentryTest::SetUp();
    OnGetTime = Firmware.Before(Service::GetTime, [this](const substitute::CallRecord &) {
      // Once: the calls it makes must not set it off again.
      if (Hook) {
        auto Run = std::move(Hook);
        Hook = nullptr;
        Run();
      }
    });
  }

  std::function<void()> Hook;
  substitute::ServiceHook OnGetTime;
};

TEST_F(LockedReentryTest, CallsWhileTheLockIsHeldAreRefusedAndLeaveItHeld) {
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EFI_EVENT Registered = NewFilter(kData);
  EFI_EVENT Fresh = NewEvent();
  size_t Blocks = Firmware.LiveBlockCount();

  std::vector<EFI_STATUS> Inner;
  NextResult Walk{};
  Hook = [&] {
    EXPECT_TRUE(HubIsLocked());
    Inner.push_back(Log(kData));
    Inner.push_back(Register(Fresh, kData));
    Inner.push_back(Register(Registered, kData));
    Inner.push_back(Unregister(Registered));
    Inner.push_back(Unregister(Fresh));
    // Enumeration takes no lock; the record being built is not linked yet.
    Walk = Next(0);
    EXPECT_TRUE(HubIsLocked());
    EXPECT_EQ(Firmware.CurrentTpl(), TPL_NOTIFY);
  };

  ASSERT_EQ(Log(kError), EFI_SUCCESS);
  EXPECT_EQ(Inner, (std::vector<EFI_STATUS>{EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED,
                                            EFI_ACCESS_DENIED, EFI_ACCESS_DENIED}));
  EXPECT_EQ(Walk.Status, EFI_SUCCESS);
  EXPECT_EQ(Walk.Count, 0u);
  ExpectLockFree();
  EXPECT_TRUE(Notified.empty());
  // One record more, no filter entry left behind, the refused log took no count.
  EXPECT_EQ(Firmware.LiveBlockCount(), Blocks + 1);
  EXPECT_EQ(Drain(), (std::vector<uint64_t>{0, 1}));
  EXPECT_NE(FindFilterByEvent(&gHubInstance, Registered), nullptr);
  EXPECT_EQ(FindFilterByEvent(&gHubInstance, Fresh), nullptr);
}

}  // namespace
}  // namespace hub_test
