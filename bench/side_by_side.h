// Figures measured side by side. A candidate and its baselines are timed in
// turn inside one benchmark, so all meet the same spells of load on the
// machine. Other work on the cores only ever adds time, so each run of
// kRoundsPerGroup consecutive rounds counts with the fastest sample of each
// side; a figure is the median over the groups of the candidate's fastest
// over the baseline's fastest. The minimum takes out preemption within a
// group, the median takes out groups that fell into a busy spell.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

// Processor time, in nanoseconds, that this thread spends in Run. Time the
// thread waits while other work has the core is not counted, which on a busy
// machine is most of the difference between one sample and the next.
template <typename Work>
double TimeNs(Work &&Run) {
  timespec Start{};
  timespec End{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Start);
  Run();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &End);
  return double(End.tv_sec - Start.tv_sec) * 1e9 + double(End.tv_nsec - Start.tv_nsec);
}

// Runs timed in turn, round after round; the order rotates from one round
// to the next, so that each run takes every place equally often and none
// always finds the caches as another left them.
class RoundSamples {
 public:
  explicit RoundSamples(size_t Sides) : Samples_(Sides) {}

  // Times one run of each, in the order of this round.
  template <typename... Runs>
  void TakeRound(Runs &&...Run) {
    TakeSelfTimedRound([&] { return TimeNs(Run); }...);
  }

  // The same for runs that time themselves, to leave their set-up out: each
  // returns the nanoseconds it measured.
  template <typename... Runs>
  void TakeSelfTimedRound(Runs &&...Run) {
    std::function<double()> Timed[] = {std::function<double()>(std::ref(Run))...};
    constexpr size_t Count = sizeof...(Run);
    double Ns[Count] = {};
    for (size_t Step = 0; Step < Count; ++Step) {
      size_t Side = (First_ + Step) % Count;
      Ns[Side] = Timed[Side]();
    }
    First_ = (First_ + 1) % Count;
    AddRound(Ns, Count);
  }

  static constexpr size_t kRoundsPerGroup = 5;

  // Time of Candidate over time of Baseline, as described above.
  double CostRatio(size_t Candidate, size_t Baseline) const;
  // The fastest sample of Side over the whole run.
  double FastestNs(size_t Side) const;

 private:
  void AddRound(const double *Ns, size_t Count);

  std::vector<std::vector<double>> Samples_;
  size_t First_ = 0;
};

// A candidate and its baseline, timed in alternating order.
class PairedSamples {
 public:
  template <typename Baseline, typename Candidate>
  void TakePair(Baseline &&RunBaseline, Candidate &&RunCandidate) {
    Rounds_.TakeRound(RunBaseline, RunCandidate);
  }
  template <typename Baseline, typename Candidate>
  void TakeSelfTimedPair(Baseline &&RunBaseline, Candidate &&RunCandidate) {
    Rounds_.TakeSelfTimedRound(RunBaseline, RunCandidate);
  }

  double CostRatio() const { return Rounds_.CostRatio(1, 0); }
  double FastestBaselineNs() const { return Rounds_.FastestNs(0); }
  double FastestCandidateNs() const { return Rounds_.FastestNs(1); }

 private:
  RoundSamples Rounds_{2};
};

// Information: reported beside the others, never missed.
enum class Bound { AtLeast, AtMost, Information };

// Declares a figure that the program must report and the bound it must meet.
// Returns true so that it can initialise a static at namespace scope.
bool DeclareFigure(const std::string &Name, Bound Kind, double Limit);

// Records a declared figure's value as a counter of State and for the summary.
void ReportFigure(benchmark::State &State, const std::string &Name, double Value);

// Runs the registered benchmarks and prints each figure against its bound.
// With --check among the arguments it returns 1 when a figure misses its
// bound or was never reported, so a test can fail on it.
int RunAndCheck(int argc, char **argv);

}  // namespace bench
