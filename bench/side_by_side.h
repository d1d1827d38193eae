// Figures measured side by side. A candidate and its baseline are timed in
// alternating pairs inside one benchmark, so both meet the same spells of
// load on the machine. Other work on the cores only ever adds time, so each
// run of kPairsPerGroup consecutive pairs counts with the fastest sample of
// either side; a figure is the median over the groups of the candidate's
// fastest over the baseline's fastest. The minimum takes out preemption
// within a group, the median takes out groups that fell into a busy spell.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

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

class PairedSamples {
 public:
  // Times one run of each; the order flips from pair to pair so that neither
  // side always finds the caches as the other left them.
  template <typename Baseline, typename Candidate>
  void TakePair(Baseline &&RunBaseline, Candidate &&RunCandidate) {
    TakeSelfTimedPair([&] { return TimeNs(RunBaseline); }, [&] { return TimeNs(RunCandidate); });
  }

  // The same for runs that time themselves, to leave their set-up out: each
  // returns the nanoseconds it measured.
  template <typename Baseline, typename Candidate>
  void TakeSelfTimedPair(Baseline &&RunBaseline, Candidate &&RunCandidate) {
    double BaselineNs = 0;
    double CandidateNs = 0;
    if (CandidateFirst_) {
      CandidateNs = RunCandidate();
      BaselineNs = RunBaseline();
    } else {
      BaselineNs = RunBaseline();
      CandidateNs = RunCandidate();
    }
    CandidateFirst_ = !CandidateFirst_;
    AddPair(BaselineNs, CandidateNs);
  }

  static constexpr size_t kPairsPerGroup = 5;

  // Candidate time over baseline time, as described above.
  double CostRatio() const;
  // The fastest sample of each side over the whole run.
  double FastestBaselineNs() const;
  double FastestCandidateNs() const;

 private:
  void AddPair(double BaselineNs, double CandidateNs);

  std::vector<double> BaselineNs_;
  std::vector<double> CandidateNs_;
  bool CandidateFirst_ = false;
};

enum class Bound { AtLeast, AtMost };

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
