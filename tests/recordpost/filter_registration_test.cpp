// RegisterFilterDriver and UnregisterFilterDriver: entries, signals, refusals.
#include "tests/recordpost/hub_fixture.h"

namespace hub_test {
namespace {

// Fixture over a hub already started with its counter seeded at 0. It adds only a shorthand for
// how many times the substitute firmware ran an event's notification.
class FilterRegistrationTest : public StartedHubTest {
 protected:
  uint64_t NotifyCount(EFI_EVENT Event) { return Firmware.NotifyCount(Event); }
};

TEST_F(FilterRegistrationTest, NewFilterIsSignalledOnceAndFilledFromItsArguments) {
  EFI_EVENT Event = NewEvent();
  EFI_GUID Guid = kGuidB;
  Firmware.ClearCallLog();
  // Called through the protocol so the TPL and GUID pointer are explicit. The expected order shows
  // the entry is allocated, cleared and given its GUID before the lock is taken, and the event is
  // signalled only after the TPL is restored.
  ASSERT_EQ(Hub->RegisterFilterDriver(Hub, Event, TPL_NOTIFY, 0x24, &Guid), EFI_SUCCESS);
  EXPECT_EQ(Firmware.ServicesCalled(), (std::vector<Service>{Service::AllocatePool, Service::SetMem, Service::CopyMem,
                                                    Service::RaiseTPL, Service::RestoreTPL, Service::SignalEvent}));
  EXPECT_EQ(SignalledEvents(), std::vector<EFI_EVENT>{Event});
  // The one run is the registration's own signal, made before any record exists.
  EXPECT_EQ(NotifyCount(Event), 1u);

  HUB_FILTER_ENTRY *Filter = FindFilterByEvent(&gHubInstance, Event);
  ASSERT_NE(Filter, nullptr);
  EXPECT_TRUE(Firmware.IsLiveBlock(Filter));
  // The entry is a pool block of exactly its own size, and it starts with a resume point of 0.
  EXPECT_EQ(Firmware.BlockSize(Filter), sizeof(HUB_FILTER_ENTRY));
  EXPECT_EQ(Filter->FilterTpl, TPL_NOTIFY);
  EXPECT_EQ(Filter->FilterClass, 0x24u);
  EXPECT_EQ(Filter->ResumeCount, 0u);
  EXPECT_TRUE(SameGuid(Filter->FilterDataRecordGuid, kGuidB));
  // Registration must leave the hub lock free and the TPL back at the level the test runs at.
  EXPECT_TRUE(HubIsUnlocked());
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(FilterRegistrationTest, ClassZeroAndNoGuidCoverTheStandardClassesOfAnyGuid) {
  EFI_EVENT Event = NewEvent();
  Firmware.ClearCallLog();
  ASSERT_EQ(Register(Event, 0, nullptr), EFI_SUCCESS);
  // Without a GUID no copy is made.
  EXPECT_EQ(Firmware.CallCount(Service::CopyMem), 0u);
  // Six records: the four standard class bits, the high bit 0x10 and class 0.
  for (uint64_t Class : {0x1ull, 0x2ull, 0x4ull, 0x8ull, 0x10ull, 0x0ull}) {
    ASSERT_EQ(Log(Class, kGuidB), EFI_SUCCESS);
  }
  // One run from the registration plus one for each standard-class record; the 0x10 and class-0
  // records add none.
  EXPECT_EQ(NotifyCount(Event), 1u + 4u);
  // A class-0 filter walks exactly the records an unfiltered walk returns, which here are counts 0
  // to 3.
  EXPECT_EQ(Drain(&Event), Drain());
}

TEST_F(FilterRegistrationTest, SecondRegistrationOfAnEventIsRefusedAndChangesNothing) {
  EFI_EVENT Event = NewEvent();
  ASSERT_EQ(Register(Event, kData, &kGuidA), EFI_SUCCESS);
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  ASSERT_EQ(Next(0, &Event).Status, EFI_SUCCESS);  // resume point now 1
  // Taken while the entry already exists, so the refused call must leave the count exactly here.
  size_t Blocks = Firmware.LiveBlockCount();
  Firmware.ClearCallLog();

  // The refused call differs in both class and GUID, to show that neither overwrites the stored
  // entry.
  EXPECT_EQ(Register(Event, EFI_DATA_RECORD_CLASS_ERROR, &kGuidB), EFI_ALREADY_STARTED);
  // The candidate entry is built in full, found to be a duplicate under the lock, and freed after
  // the TPL is restored; nothing is signalled.
  EXPECT_EQ(Firmware.ServicesCalled(), (std::vector<Service>{Service::AllocatePool, Service::SetMem, Service::CopyMem,
                                                    Service::RaiseTPL, Service::RestoreTPL, Service::FreePool}));
  EXPECT_TRUE(SignalledEvents().empty());
  EXPECT_EQ(Firmware.LiveBlockCount(), Blocks);

  HUB_FILTER_ENTRY *Filter = FindFilterByEvent(&gHubInstance, Event);
  ASSERT_NE(Filter, nullptr);
  EXPECT_EQ(Filter->FilterClass, kData);
  EXPECT_TRUE(SameGuid(Filter->FilterDataRecordGuid, kGuidA));
  // The resume point set by the earlier walk survives the refusal.
  EXPECT_EQ(Filter->ResumeCount, 1u);
  EXPECT_EQ(Filter->Link.Forward, &gHubInstance.FilterList);  // still the only entry
}

TEST_F(FilterRegistrationTest, ExhaustedPoolIsReportedBeforeTheDuplicateTest) {
  EFI_EVENT Registered = NewEvent();
  EFI_EVENT Fresh = NewEvent();
  ASSERT_EQ(Register(Registered, kData), EFI_SUCCESS);
  size_t Blocks = Firmware.LiveBlockCount();
  Firmware.ClearCallLog();

  // The allocation comes first, so even the already registered event gets EFI_OUT_OF_RESOURCES
  // rather than EFI_ALREADY_STARTED.
  for (EFI_EVENT Event : {Registered, Fresh}) {
    Firmware.InjectFailure(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Register(Event, kData), EFI_OUT_OF_RESOURCES);
  }
  // Each failed call stops after its one allocation, with no lock, copy or signal following.
  EXPECT_EQ(Firmware.ServicesCalled(), (std::vector<Service>{Service::AllocatePool, Service::AllocatePool}));
  EXPECT_EQ(Firmware.LiveBlockCount(), Blocks);
  // Fresh was never entered, so a walk keyed by it is refused.
  EXPECT_EQ(Next(0, &Fresh).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(NotifyCount(Fresh), 0u);
}

TEST_F(FilterRegistrationTest, ZeroGuidBehavesAsNoGuid) {
  EFI_EVENT Event = NewEvent();
  ASSERT_EQ(Register(Event, kData, &kZeroGuid), EFI_SUCCESS);
  ASSERT_EQ(Log(kData, kGuidA), EFI_SUCCESS);
  ASSERT_EQ(Log(kData, kGuidB), EFI_SUCCESS);
  // Registration plus both logs: a zero filter GUID matches kGuidA and kGuidB alike.
  EXPECT_EQ(NotifyCount(Event), 3u);
}

TEST_F(FilterRegistrationTest, UnregisteredEventIsNeitherSignalledNorFoundAndItsEntryStays) {
  EFI_EVENT Event = NewEvent();
  EFI_EVENT After = NewEvent();
  ASSERT_EQ(Register(Event, kData), EFI_SUCCESS);
  ASSERT_EQ(Register(After, kData), EFI_SUCCESS);
  HUB_FILTER_ENTRY *Entry = FindFilterByEvent(&gHubInstance, Event);
  ASSERT_NE(Entry, nullptr);
  size_t Blocks = Firmware.LiveBlockCount();
  Firmware.ClearCallLog();

  EXPECT_EQ(Unregister(Event), EFI_SUCCESS);
  // Unregistering only unlinks under the lock; no FreePool follows, so the entry stays a live
  // block.
  EXPECT_EQ(Firmware.ServicesCalled(), (std::vector<Service>{Service::RaiseTPL, Service::RestoreTPL}));
  EXPECT_EQ(Firmware.LiveBlockCount(), Blocks);
  EXPECT_TRUE(Firmware.IsLiveBlock(Entry));
  // Unlinked, yet still naming its former neighbours.
  EXPECT_EQ(Entry->Link.Backward, &gHubInstance.FilterList);
  EXPECT_EQ(Entry->Link.Forward, &FindFilterByEvent(&gHubInstance, After)->Link);
  // The list head now points past the entry, straight to After's link.
  EXPECT_EQ(gHubInstance.FilterList.Forward, Entry->Link.Forward);

  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  // Event keeps only its registration run, while After, still listed, also gets the log's signal.
  EXPECT_EQ(NotifyCount(Event), 1u);
  EXPECT_EQ(NotifyCount(After), 2u);
  EXPECT_EQ(Next(0, &Event).Status, EFI_INVALID_PARAMETER);
  // The lookup walks the list and no longer reaches the entry, so a second unregister finds
  // nothing.
  EXPECT_EQ(Unregister(Event), EFI_NOT_FOUND);
  EXPECT_EQ(Drain(), std::vector<uint64_t>{0});
}

TEST_F(FilterRegistrationTest, RegisteringAgainStartsFreshFromTheOldestRecord) {
  EFI_EVENT Event = NewEvent();
  ASSERT_EQ(Register(Event, kData), EFI_SUCCESS);
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EXPECT_EQ(Drain(&Event), (std::vector<uint64_t>{0, 1}));
  ASSERT_EQ(Unregister(Event), EFI_SUCCESS);

  // A different class on re-registration shows that a new entry is made, not the old one revived.
  ASSERT_EQ(Register(Event, EFI_DATA_RECORD_CLASS_ERROR | kData), EFI_SUCCESS);
  // First registration, two logs and the second registration: 1 + 2 + 1 = 4.
  EXPECT_EQ(NotifyCount(Event), 4u);
  NextResult First = Next(0, &Event);
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  EXPECT_EQ(First.Record->LogMonotonicCount, 0u);
  // The new entry's resume point is 0, so the walk restarts at count 0 with 1 as the next count,
  // although records 0 and 1 were drained before.
  EXPECT_EQ(First.Count, 1u);
}

TEST_F(FilterRegistrationTest, NullEventIsAKeyLikeAnyOther) {
  ASSERT_EQ(Register(nullptr, kData), EFI_SUCCESS);
  // Events are compared by value, so a null event is registered, signalled, refused as a duplicate
  // and unregistered like any other.
  EXPECT_EQ(SignalledEvents(), std::vector<EFI_EVENT>{nullptr});
  EXPECT_EQ(Register(nullptr, kData), EFI_ALREADY_STARTED);
  ASSERT_EQ(Log(kData), EFI_SUCCESS);
  EFI_EVENT Null = nullptr;
  EXPECT_EQ(Drain(&Null), std::vector<uint64_t>{0});
  EXPECT_EQ(Unregister(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Unregister(nullptr), EFI_NOT_FOUND);
}

// With the hub lock held elsewhere, both operations refuse before looking the
// event up, leave the list alone and never release the lock they did not take.
TEST_F(FilterRegistrationTest, HeldLockIsRefusedWithoutTouchingListOrLock) {
  EFI_EVENT Registered = NewEvent();
  EFI_EVENT Fresh = NewEvent();
  ASSERT_EQ(Register(Registered, kData), EFI_SUCCESS);
  size_t Blocks = Firmware.LiveBlockCount();
  ASSERT_EQ(HoldHubLock(), EFI_SUCCESS);
  // Kept so the test can show that no refused call overwrites the TPL the holder saved.
  EFI_TPL SavedTpl = gHubInstance.Lock.SavedTpl;
  Firmware.ClearCallLog();

  EXPECT_EQ(Register(Fresh, kData), EFI_ACCESS_DENIED);
  EXPECT_EQ(Register(Registered, kData), EFI_ACCESS_DENIED);
  EXPECT_EQ(Unregister(Registered), EFI_ACCESS_DENIED);
  EXPECT_EQ(Unregister(Fresh), EFI_ACCESS_DENIED);
  EXPECT_EQ(Firmware.CallCount(Service::RaiseTPL), 0u);
  EXPECT_EQ(Firmware.CallCount(Service::RestoreTPL), 0u);
  // Each Register still allocates and frees its candidate entry before it meets the lock;
  // Unregister allocates nothing.
  EXPECT_EQ(Firmware.CallCount(Service::FreePool), 2u);
  EXPECT_TRUE(SignalledEvents().empty());
  EXPECT_TRUE(HubIsLocked());
  EXPECT_EQ(gHubInstance.Lock.SavedTpl, SavedTpl);
  // TPL_NOTIFY is the level the held lock raised to, and the refusals leave it there.
  EXPECT_EQ(Firmware.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(Firmware.LiveBlockCount(), Blocks);
  ReleaseHubLock();

  // After release, the list shows that none of the refused operations took effect.
  EXPECT_NE(FindFilterByEvent(&gHubInstance, Registered), nullptr);
  EXPECT_EQ(FindFilterByEvent(&gHubInstance, Fresh), nullptr);
  EXPECT_EQ(NotifyCount(Fresh), 0u);
}

}  // namespace
}  // namespace hub_test
