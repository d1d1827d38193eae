// How the data hub's costs grow with the number of records: logging should
// cost the same per record however many are stored, and a full drain should
// grow linearly with the records drained.
#include "bench/firmware_pool.h"
#include "bench/side_by_side.h"
#include "recordpost/hub_instance.h"
#include "test_support/hub_drain.h"
#include "test_support/hub_rig.h"

namespace {

constexpr uint64_t kFilterClass = EFI_DATA_RECORD_CLASS_DATA;
constexpr int kLogPairs = 60;
constexpr int kDrainPairs = 41;

[[maybe_unused]] const bool kDeclared =
    bench::DeclareFigure("log_100000_over_10000", bench::Bound::AtMost, 11.0) &&
    bench::DeclareFigure("drain_10000_over_1000", bench::Bound::AtMost, 15.0) &&
    bench::DeclareFigure("filtered_drain_10000_over_1000", bench::Bound::AtMost, 15.0);

// test_support's hub rig, freshly started, its call log off and its records
// in the benchmark pool.
class PooledHubRig {
 public:
  PooledHubRig() {
    Rig_.Firmware.SetCallLogging(false);
    Rig_.StartHub();
  }

  const bench::FirmwarePool &Pool() const { return Pool_; }

  // Logs Count records whose classes alternate between the filter's class
  // and another one, so a filtered walk passes over every second record.
  void Log(uint64_t Count) {
    uint64_t Data = 0;
    for (uint64_t Index = 0; Index < Count; ++Index) {
      uint64_t Class = Index % 2 == 0 ? kFilterClass : EFI_DATA_RECORD_CLASS_DEBUG;
      Data = Index;
      Rig_.Log(Class, test_support::HubRig::kRecordGuid, &Data, sizeof(Data));
    }
  }

  EFI_EVENT RegisterFilter() { return Rig_.NewFilter(kFilterClass); }

  // Walks every record, as a consumer does, from a start until the count
  // handed back is 0; returns how many records it got.
  uint64_t Drain(EFI_EVENT *Filter) {
    uint64_t Records = 0;
    test_support::DrainRecords(Rig_.Hub, Filter, [&](const EFI_DATA_RECORD_HEADER *) { ++Records; });
    return Records;
  }

 private:
  test_support::HubRig Rig_;
  bench::FirmwarePool Pool_{Rig_.Firmware};
};

// Times logging Records records into a fresh hub whose pool starts out of the caches.
double TimeLogging(uint64_t Records) {
  PooledHubRig Rig;
  Rig.Pool().Evict(Records * 256);
  return bench::TimeNs([&] { Rig.Log(Records); });
}

// Times one drain of a hub that holds Records records; the logging before it is not timed.
double TimeDrain(uint64_t Records, bool Filtered, benchmark::State &State) {
  PooledHubRig Rig;
  Rig.Log(Records);
  EFI_EVENT Filter = Filtered ? Rig.RegisterFilter() : nullptr;
  uint64_t Drained = 0;
  double Ns = bench::TimeNs([&] { Drained = Rig.Drain(Filtered ? &Filter : nullptr); });
  uint64_t Expected = Filtered ? (Records + 1) / 2 : Records;
  if (Drained != Expected) {
    State.SkipWithError("a drain did not return every record");
  }
  return Ns;
}

// Logging 100,000 records against logging 10,000: ten times the records
// should take about ten times as long.
void LogScaling(benchmark::State &State) {
  bench::PairedSamples Samples;
  for (auto _ : State) {
    Samples.TakeSelfTimedPair([] { return TimeLogging(10000); }, [] { return TimeLogging(100000); });
  }
  bench::ReportFigure(State, "log_100000_over_10000", Samples.CostRatio());
  State.counters["ns_per_record_at_100000"] = Samples.FastestCandidateNs() / 100000;
}

// A full drain of 10,000 records against one of 1,000: linear, about ten times as long.
void DrainScaling(benchmark::State &State, bool Filtered, const char *Figure) {
  bench::PairedSamples Samples;
  for (auto _ : State) {
    Samples.TakeSelfTimedPair([&] { return TimeDrain(1000, Filtered, State); },
                              [&] { return TimeDrain(10000, Filtered, State); });
  }
  bench::ReportFigure(State, Figure, Samples.CostRatio());
  State.counters["drain_10000_us"] = Samples.FastestCandidateNs() / 1000;
}

void Drain(benchmark::State &State) { DrainScaling(State, false, "drain_10000_over_1000"); }
void FilteredDrain(benchmark::State &State) { DrainScaling(State, true, "filtered_drain_10000_over_1000"); }

BENCHMARK(LogScaling)->Iterations(kLogPairs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Drain)->Iterations(kDrainPairs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FilteredDrain)->Iterations(kDrainPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::RunAndCheck(argc, argv); }
