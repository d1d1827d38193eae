// The cursor scan begins at the record that the latest scan found whenever
// the wanted count allows it. Every answer must still be the reference
// model's, which knows nothing of a remembered record: each check takes the
// model up where the hub stands and asks it the same question.
#include <optional>
#include <random>
#include <string>

#include "test_support/hub_drain.h"
#include "test_support/hub_model/hub_comparison.h"
#include "tests/recordpost/hub_fixture.h"

namespace hub_test {
namespace {

constexpr uint64_t kDebug = EFI_DATA_RECORD_CLASS_DEBUG;
constexpr uint64_t kProgress = EFI_DATA_RECORD_CLASS_PROGRESS_CODE;
constexpr uint64_t kAboveStandard = 0x10;

std::string Described(const EFI_DATA_RECORD_HEADER *Record) {
  if (Record == kUnwrittenRecord) return "unwritten";
  return Record == nullptr ? "null" : "record " + std::to_string(Record->LogMonotonicCount);
}

std::string Described(const hub_model::HubModel &Model, std::optional<size_t> Record) {
  return Record ? "record " + std::to_string(Model.Records()[*Record].Count) : "null";
}

class DrainDifferentialTest : public StartedHubTest {
 protected:
  static hub_model::EventKey KeyOf(EFI_EVENT Event) { return reinterpret_cast<uintptr_t>(Event); }

  hub_model::HubModel ModelOfHub() const {
    return hub_model::HubModel(hub_model::ObserveHub(gHubInstance, KeyOf, Firmware.LiveBlockCount()),
                               [](hub_model::EventKey) {});
  }

  // FindNextRecord against the model's scan for one query on the hub as it is.
  void ExpectSameScan(uint64_t Mask, uint64_t Count) {
    hub_model::HubModel Model = ModelOfHub();
    uint64_t ModelCount = Count;
    uint64_t ScanCount = Count;
    std::optional<size_t> Expected = Model.FindNextRecord(Mask, &ModelCount);
    EFI_DATA_RECORD_HEADER *Found = FindNextRecord(&gHubInstance, Mask, &ScanCount);
    EXPECT_EQ(Described(Found), Described(Model, Expected)) << "mask " << Mask << ", count " << Count;
    EXPECT_EQ(ScanCount, ModelCount) << "mask " << Mask << ", count " << Count;
  }

  // One GetNextRecord call against the model's answer, the filter's resume point included.
  NextResult CheckedNext(uint64_t Count, EFI_EVENT *Filter = nullptr) {
    hub_model::HubModel Model = ModelOfHub();
    hub_model::EventKey Key = Filter != nullptr ? KeyOf(*Filter) : 0;
    hub_model::NextOutcome Expected = Model.GetNextRecord(&Count, Filter != nullptr ? &Key : nullptr, true);

    NextResult Actual = Next(Count, Filter);
    std::string Call = "GetNextRecord(" + std::to_string(Count) + (Filter != nullptr ? ", filter)" : ")");
    EXPECT_EQ(Actual.Status, Expected.Status) << Call;
    EXPECT_EQ(Described(Actual.Record), Expected.RecordWritten ? Described(Model, Expected.Record) : "unwritten")
        << Call;
    EXPECT_EQ(Actual.Count, Expected.CountWritten ? Expected.Count : Count) << Call;
    if (Filter != nullptr) {
      HUB_FILTER_ENTRY *Entry = FindFilterByEvent(&gHubInstance, *Filter);
      EXPECT_EQ(Entry != nullptr ? std::optional<uint64_t>(Entry->ResumeCount) : std::nullopt, Model.ResumeCount(Key))
          << Call;
    }
    return Actual;
  }

  // The counts a whole walk hands out, each call checked.
  std::vector<uint64_t> CheckedDrain(EFI_EVENT *Filter = nullptr) {
    std::vector<uint64_t> Counts;
    test_support::DrainWith(
        [&](uint64_t &Count) -> EFI_DATA_RECORD_HEADER * {
          NextResult Step = CheckedNext(Count, Filter);
          if (EFI_ERROR(Step.Status)) return nullptr;
          Count = Step.Count;
          return Step.Record;
        },
        [&](const EFI_DATA_RECORD_HEADER *Record) { Counts.push_back(Record->LogMonotonicCount); });
    return Counts;
  }

  uint64_t RememberedCount() const {
    HUB_RECORD_ENTRY *Remembered = gHubInstance.ScanStart;
    return Remembered != nullptr ? Remembered->Record->LogMonotonicCount : 0;
  }
};

// A walk that a notification overtakes: the filter drains to the newest
// record from inside LogData, so the outer walk's next count lies behind
// the remembered record, and its scan must begin at the oldest again.
TEST_F(DrainDifferentialTest, WalkOvertakenByANotificationStillGetsEveryRecord) {
  for (uint64_t Class : {kData, kError, kData, kError, kData}) {
    ASSERT_EQ(Log(Class), EFI_SUCCESS);
  }
  NextResult First = CheckedNext(0);
  NextResult Second = CheckedNext(First.Count);
  ASSERT_EQ(Second.Count, 2u);

  EFI_EVENT Errors = NewFilter(kError);  // registration signals it: it drains what is there
  std::vector<uint64_t> FilterSaw;
  SetAction(Errors, [&] {
    for (uint64_t Count : CheckedDrain(&Errors)) FilterSaw.push_back(Count);
  });
  ASSERT_EQ(Log(kError), EFI_SUCCESS);
  EXPECT_EQ(FilterSaw, (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_EQ(RememberedCount(), 5u);

  std::vector<uint64_t> Rest;
  for (uint64_t Count = Second.Count; Count != 0;) {
    NextResult Step = CheckedNext(Count);
    ASSERT_EQ(Step.Status, EFI_SUCCESS);
    Rest.push_back(Step.Record->LogMonotonicCount);
    Count = Step.Count;
  }
  EXPECT_EQ(Rest, (std::vector<uint64_t>{2, 3, 4, 5}));
}

// Long random programs: records of standard and other classes, walks with
// and without filters of different classes, filters that drain from inside
// LogData's signal, and scans for counts on both sides of the remembered
// record, each answer checked against the model's.
class DrainDifferentialProgramTest : public DrainDifferentialTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DrainDifferentialProgramTest, EveryAnswerIsTheModels) {
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  std::mt19937 Random(GetParam());
  auto Pick = [&](uint32_t Bound) { return static_cast<uint32_t>(Random() % Bound); };
  const uint64_t Classes[] = {kDebug, kError, kData, kProgress, 0, kAboveStandard, kData | kError, kAboveStandard | kDebug};
  const uint64_t FilterClasses[] = {kData, kError | kDebug, kAboveStandard | kProgress};

  EFI_EVENT Filters[3];
  bool Registered[3] = {};
  for (int Index = 0; Index < 3; ++Index) {
    Filters[Index] = NewEvent();
    SetAction(Filters[Index], [&, Index] {
      if (Pick(2) == 0) CheckedDrain(&Filters[Index]);
    });
  }
  uint64_t WalkCount = 0;
  uint64_t FilteredCount = 0;
  int FilteredBy = 0;

  for (int Step = 0; Step < 800 && !HasFailure(); ++Step) {
    switch (Pick(7)) {
      case 0:
      case 1:
        ASSERT_EQ(Log(Classes[Pick(8)]), EFI_SUCCESS);
        break;
      case 2: {
        NextResult Result = CheckedNext(WalkCount);
        WalkCount = EFI_ERROR(Result.Status) ? 0 : Result.Count;
        break;
      }
      case 3: {
        if (FilteredCount == 0) FilteredBy = static_cast<int>(Pick(3));
        NextResult Result = CheckedNext(FilteredCount, &Filters[FilteredBy]);
        FilteredCount = EFI_ERROR(Result.Status) ? 0 : Result.Count;
        break;
      }
      case 4:
      case 5: {
        uint64_t Remembered = RememberedCount();
        uint64_t Counts[] = {0, Remembered, Remembered - 1, Remembered + 1, Remembered + 2 + Pick(4),
                             Pick(static_cast<uint32_t>(gHubInstance.NextLogCount + 2)), UINT64_MAX};
        uint64_t Mask = Pick(3) == 0 ? ALL_RECORD_CLASSES : FilterClasses[Pick(3)];
        ExpectSameScan(Mask, Counts[Pick(7)]);
        break;
      }
      default: {
        int Index = static_cast<int>(Pick(3));
        EXPECT_EQ(Registered[Index] ? Unregister(Filters[Index]) : Register(Filters[Index], FilterClasses[Index]),
                  EFI_SUCCESS);
        Registered[Index] = !Registered[Index];
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DrainDifferentialProgramTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u),
                         [](const auto &Info) { return "Seed" + std::to_string(Info.param); });

}  // namespace
}  // namespace hub_test
