// GetNextRecord: walks by count and class, and a filter's resume point as a
// filter driver meets it: draining on every signal, stopping early, a first
// drain of a single record, and a record counted 0.
#include "tests/recordpost/hub_fixture.h"

namespace hub_test {
namespace {

class EnumerationTest : public StartedHubTest {
 protected:
  // Logs a record and returns the count it was given.
  uint64_t LogCounted(uint64_t Class, const EFI_GUID &Guid = kGuidA) {
    uint64_t Count = gHubInstance.NextLogCount;
    EXPECT_EQ(Log(Class, Guid), EFI_SUCCESS);
    return Count;
  }
  // A record of the filter's class with a record of another class before it,
  // so that counts of the filter's records are never consecutive.
  uint64_t LogDataAfterNoise() {
    LogCounted(kError);
    return LogCounted(kData);
  }
  uint64_t ResumeOf(EFI_EVENT Event) {
    HUB_FILTER_ENTRY *Filter = FindFilterByEvent(&gHubInstance, Event);
    EXPECT_NE(Filter, nullptr);
    return Filter != nullptr ? Filter->ResumeCount : ~uint64_t{0};
  }
  // One call and its whole outcome: status, the record's count (or null), count out.
  void ExpectStep(uint64_t CountIn, EFI_EVENT *Filter, EFI_STATUS Status, const uint64_t *RecordCount,
                  uint64_t CountOut) {
    NextResult Step = Next(CountIn, Filter);
    EXPECT_EQ(Step.Status, Status);
    if (RecordCount == nullptr) {
      EXPECT_EQ(Step.Record, nullptr);
    } else {
      ASSERT_NE(Step.Record, nullptr);
      ASSERT_NE(Step.Record, kUnwrittenRecord);
      EXPECT_EQ(Step.Record->LogMonotonicCount, *RecordCount);
    }
    EXPECT_EQ(Step.Count, CountOut);
  }
};

// Counts start away from 0, so that no record here carries count 0 (the one
// case that has its own test below).
class SeededEnumerationTest : public EnumerationTest {
 protected:
  void SetUp() override {
    Firmware.SetHighMonotonicCount(2);
    ASSERT_EQ(StartHub(), EFI_SUCCESS);
  }
};

TEST_F(SeededEnumerationTest, DrainOnEverySignalDeliversExactlyWhatWasLoggedSince) {
  uint64_t C1 = LogDataAfterNoise(), C2 = LogDataAfterNoise(), C3 = LogDataAfterNoise();
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData), EFI_SUCCESS);
  EXPECT_EQ(Firmware.NotifyCount(E), 1u);  // the registration signals it

  ExpectStep(0, &E, EFI_SUCCESS, &C1, C2);
  EXPECT_EQ(ResumeOf(E), C2);
  ExpectStep(C2, &E, EFI_SUCCESS, &C2, C3);
  EXPECT_EQ(ResumeOf(E), C3);
  ExpectStep(C3, &E, EFI_SUCCESS, &C3, 0);
  EXPECT_EQ(ResumeOf(E), C3);

  uint64_t C4 = LogDataAfterNoise();
  EXPECT_EQ(Firmware.NotifyCount(E), 2u);
  ExpectStep(0, &E, EFI_SUCCESS, &C4, 0);  // the skip-ahead passes over R3
  EXPECT_EQ(ResumeOf(E), C4);

  uint64_t C5 = LogDataAfterNoise(), C6 = LogDataAfterNoise();
  ExpectStep(0, &E, EFI_SUCCESS, &C5, C6);
  EXPECT_EQ(ResumeOf(E), C6);
  ExpectStep(C6, &E, EFI_SUCCESS, &C6, 0);
  EXPECT_EQ(ResumeOf(E), C6);

  // Nothing new: the record at the resume point comes back with EFI_NOT_FOUND.
  ExpectStep(0, &E, EFI_NOT_FOUND, &C6, 0);
  EXPECT_EQ(ResumeOf(E), C6);
  LogCounted(kError);
  ExpectStep(0, &E, EFI_NOT_FOUND, &C6, 0);
}

TEST_F(SeededEnumerationTest, DriverThatStopsEarlyNeverSeesTheSkippedRecord) {
  uint64_t C1 = LogDataAfterNoise(), C2 = LogDataAfterNoise(), C3 = LogDataAfterNoise();
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData), EFI_SUCCESS);
  ExpectStep(0, &E, EFI_SUCCESS, &C1, C2);
  EXPECT_EQ(ResumeOf(E), C2);

  uint64_t C4 = LogDataAfterNoise();
  ExpectStep(0, &E, EFI_SUCCESS, &C3, C4);
  EXPECT_EQ(ResumeOf(E), C4);
  ExpectStep(C4, &E, EFI_SUCCESS, &C4, 0);
  EXPECT_EQ(ResumeOf(E), C4);
}

TEST_F(SeededEnumerationTest, FirstDrainOfOneRecordStartsOverNextTime) {
  uint64_t C1 = LogDataAfterNoise();
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData), EFI_SUCCESS);
  ExpectStep(0, &E, EFI_SUCCESS, &C1, 0);
  EXPECT_EQ(ResumeOf(E), 0u);

  uint64_t C2 = LogDataAfterNoise();
  ExpectStep(0, &E, EFI_SUCCESS, &C1, C2);  // a plain start again
  EXPECT_EQ(ResumeOf(E), C2);
  ExpectStep(C2, &E, EFI_SUCCESS, &C2, 0);
  EXPECT_EQ(ResumeOf(E), C2);

  // From here on every drain resumes after the previous one.
  uint64_t C3 = LogDataAfterNoise();
  ExpectStep(0, &E, EFI_SUCCESS, &C3, 0);
  EXPECT_EQ(ResumeOf(E), C3);
}

TEST_F(SeededEnumerationTest, FilterRegisteredBeforeAnyRecordOfItsClassStartsOverOnce) {
  LogCounted(kError);
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData), EFI_SUCCESS);
  EXPECT_EQ(Firmware.NotifyCount(E), 1u);  // the registration signals it
  ExpectStep(0, &E, EFI_NOT_FOUND, nullptr, 0);
  EXPECT_EQ(ResumeOf(E), 0u);

  uint64_t C1 = LogDataAfterNoise();
  ExpectStep(0, &E, EFI_SUCCESS, &C1, 0);
  EXPECT_EQ(ResumeOf(E), 0u);
  uint64_t C2 = LogDataAfterNoise();
  ExpectStep(0, &E, EFI_SUCCESS, &C1, C2);
  EXPECT_EQ(ResumeOf(E), C2);
  ExpectStep(C2, &E, EFI_SUCCESS, &C2, 0);
}

TEST_F(EnumerationTest, RecordWithCountZeroIsNeverAResumePoint) {
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData), EFI_SUCCESS);
  uint64_t C0 = LogCounted(kData);
  ASSERT_EQ(C0, 0u);

  ExpectStep(0, nullptr, EFI_SUCCESS, &C0, 0);
  ExpectStep(0, &E, EFI_SUCCESS, &C0, 0);
  EXPECT_EQ(ResumeOf(E), 0u);

  uint64_t C1 = LogCounted(kData);
  ExpectStep(0, nullptr, EFI_SUCCESS, &C0, C1);
  ExpectStep(0, &E, EFI_SUCCESS, &C0, C1);  // the start again, not a resume
  EXPECT_EQ(ResumeOf(E), C1);
  ExpectStep(C1, &E, EFI_SUCCESS, &C1, 0);
  uint64_t C2 = LogCounted(kData);
  ExpectStep(0, &E, EFI_SUCCESS, &C2, 0);
}

TEST_F(EnumerationTest, WalkWithoutFilterReturnsTheFourStandardClassesInOrder) {
  const uint64_t Classes[] = {0x1, 0x0, 0x10, 0x2, 0x4, 0x8, 0x30, 0x8000000000000000ull, 0xF, 0x11};
  for (uint64_t Class : Classes) {
    LogCounted(Class);
  }
  EXPECT_EQ(Drain(), (std::vector<uint64_t>{0, 3, 4, 5, 8, 9}));
  const uint64_t First = 0, Third = 3;
  ExpectStep(0, nullptr, EFI_SUCCESS, &First, 3);
  ExpectStep(3, nullptr, EFI_SUCCESS, &Third, 4);
  // Class 0 and high-only records cannot even be asked for by number.
  ExpectStep(1, nullptr, EFI_NOT_FOUND, nullptr, 1);
  ExpectStep(2, nullptr, EFI_NOT_FOUND, nullptr, 2);

  EFI_EVENT High = NewEvent();
  ASSERT_EQ(Register(High, 0x10), EFI_SUCCESS);
  EXPECT_EQ(Drain(&High), (std::vector<uint64_t>{2, 6, 9}));
  EFI_EVENT Everything = NewEvent();
  ASSERT_EQ(Register(Everything, ~uint64_t{0}), EFI_SUCCESS);
  EXPECT_EQ(Drain(&Everything), (std::vector<uint64_t>{0, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(EnumerationTest, FilterWalkPassesOverOtherClassesAndCountsThatNameNoRecord) {
  uint64_t D0 = LogCounted(kData);
  LogCounted(kError);
  LogCounted(kError);
  uint64_t D3 = LogCounted(kData);
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData), EFI_SUCCESS);

  ExpectStep(0, &E, EFI_SUCCESS, &D0, D3);  // next count jumps by 3
  // The caller's own "last + 1" names a record outside the filter's classes.
  ExpectStep(D0 + 1, &E, EFI_NOT_FOUND, nullptr, D0 + 1);
  ExpectStep(D3 + 1, &E, EFI_NOT_FOUND, nullptr, D3 + 1);
  ExpectStep(1000, nullptr, EFI_NOT_FOUND, nullptr, 1000);
  // A failed call leaves the resume point alone.
  EXPECT_EQ(ResumeOf(E), D3);
  const uint64_t Error1 = 1;
  ExpectStep(1, nullptr, EFI_SUCCESS, &Error1, 2);
}

TEST_F(SeededEnumerationTest, NamedCountWithTheEventMovesTheResumePoint) {
  uint64_t C0 = LogCounted(kData), C1 = LogCounted(kData), C2 = LogCounted(kData), C3 = LogCounted(kData);
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData), EFI_SUCCESS);
  ExpectStep(C1, &E, EFI_SUCCESS, &C1, C2);
  EXPECT_EQ(ResumeOf(E), C2);
  ExpectStep(0, &E, EFI_SUCCESS, &C3, 0);  // C2 counts as read
  EXPECT_EQ(ResumeOf(E), C3);
  // A named count may move the resume point back; a walk without the event starts at the oldest.
  ExpectStep(C0, &E, EFI_SUCCESS, &C0, C1);
  EXPECT_EQ(ResumeOf(E), C1);
  EXPECT_EQ(Drain(), (std::vector<uint64_t>{C0, C1, C2, C3}));
  EXPECT_EQ(ResumeOf(E), C1);
}

TEST_F(EnumerationTest, FilterGuidPlaysNoPartInTheWalk) {
  LogCounted(kData, kGuidA);
  LogCounted(kData, kGuidB);
  LogCounted(kData, kZeroGuid);
  EFI_EVENT E = NewEvent();
  ASSERT_EQ(Register(E, kData, &kGuidB), EFI_SUCCESS);
  EXPECT_EQ(Drain(&E), (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(EnumerationTest, UnknownEventAndMissingOutArgumentsWriteNothing) {
  uint64_t C0 = LogCounted(kData);
  EFI_EVENT Registered = NewEvent();
  EFI_EVENT Stranger = NewEvent();
  ASSERT_EQ(Register(Registered, kData), EFI_SUCCESS);
  Firmware.ClearCallLog();

  for (EFI_EVENT Unknown : {Stranger, EFI_EVENT{nullptr}}) {
    for (uint64_t Count : {uint64_t{0}, C0, uint64_t{77}}) {
      NextResult Step = Next(Count, &Unknown);
      EXPECT_EQ(Step.Status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(Step.Record, kUnwrittenRecord);
      EXPECT_EQ(Step.Count, Count);
    }
  }

  uint64_t Count = 0;
  EFI_DATA_RECORD_HEADER *Record = kUnwrittenRecord;
  EXPECT_EQ(Hub->GetNextRecord(Hub, nullptr, nullptr, &Record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Record, kUnwrittenRecord);
  EXPECT_EQ(Hub->GetNextRecord(Hub, &Count, &Registered, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(ResumeOf(Registered), 0u);
  // Enumeration takes no lock, calls no service and allocates nothing.
  Drain(&Registered);
  EXPECT_TRUE(Firmware.CallLog().empty());
}

}  // namespace
}  // namespace hub_test
