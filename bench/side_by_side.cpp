/*
 * Keeps the declared figures in one table, fills them from the benchmarks and prints them against
 * their bounds once every benchmark has run. DeclareFigure enters each name with its bound,
 * usually from a namespace-scope static. ReportFigure stores a value under a name already
 * declared. RunAndCheck then walks the table in name order. The ratio code splits each side's
 * samples into groups of kRoundsPerGroup rounds and takes the median of the per-group ratios of
 * fastest samples.
 */
#include "bench/side_by_side.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace bench {
namespace {

struct Figure {
  Bound Kind;
  double Limit;
  bool Reported = false;
  double Value = 0;
};

// A function-local static, so that DeclareFigure called from static initialisers in other
// translation units finds the map built whatever the order of initialisation.
std::map<std::string, Figure> &Figures() {
  static std::map<std::string, Figure> All;
  return All;
}

// An empty range gives 0 rather than dereferencing end().
double Fastest(std::vector<double>::const_iterator First, std::vector<double>::const_iterator Last) {
  return First == Last ? 0 : *std::min_element(First, Last);
}

double Median(std::vector<double> Values) {
  if (Values.empty()) {
    return 0;
  }
  // For an even count this takes the upper of the two middle values: with four ratios it returns
  // the third smallest.
  auto Middle = Values.begin() + static_cast<std::ptrdiff_t>(Values.size() / 2);
  std::nth_element(Values.begin(), Middle, Values.end());
  return *Middle;
}

bool Meets(const Figure &Entry) {
  switch (Entry.Kind) {
    case Bound::AtLeast:
      return Entry.Value >= Entry.Limit;
    case Bound::AtMost:
      return Entry.Value <= Entry.Limit;
    case Bound::Information:
      return true;
  }
  // Reached only by a Kind outside the three enumerators.
  return false;
}

std::string BoundText(const Figure &Entry) {
  if (Entry.Kind == Bound::Information) {
    return "-";
  }
  char Text[32];
  std::snprintf(Text, sizeof Text, "%s %9.3f", Entry.Kind == Bound::AtLeast ? ">=" : "<=", Entry.Limit);
  return Text;
}

}  // namespace

void RoundSamples::AddRound(const double *Ns, size_t Count) {
  for (size_t Side = 0; Side < Count && Side < Samples_.size(); ++Side) {
    Samples_[Side].push_back(Ns[Side]);
  }
}

// Groups are counted from the baseline's samples; trailing rounds that do not fill a group are
// left out. With 12 rounds two groups count and the last two rounds are dropped. Fewer than five
// rounds leave no group, and the median of none is 0.
double RoundSamples::CostRatio(size_t Candidate, size_t Baseline) const {
  const std::vector<double> &Candidates = Samples_.at(Candidate);
  const std::vector<double> &Baselines = Samples_.at(Baseline);
  std::vector<double> GroupRatios;
  for (size_t First = 0; First + kRoundsPerGroup <= Baselines.size(); First += kRoundsPerGroup) {
    auto Offset = static_cast<std::ptrdiff_t>(First);
    auto Width = static_cast<std::ptrdiff_t>(kRoundsPerGroup);
    double BaselineNs = Fastest(Baselines.begin() + Offset, Baselines.begin() + Offset + Width);
    double CandidateNs = Fastest(Candidates.begin() + Offset, Candidates.begin() + Offset + Width);
    GroupRatios.push_back(CandidateNs / BaselineNs);
  }
  return Median(GroupRatios);
}

double RoundSamples::FastestNs(size_t Side) const { return Fastest(Samples_.at(Side).begin(), Samples_.at(Side).end()); }

bool DeclareFigure(const std::string &Name, Bound Kind, double Limit) {
  // Declaring a name again replaces its bound and clears any value already reported.
  Figures()[Name] = Figure{Kind, Limit};
  return true;
}

void ReportFigure(benchmark::State &State, const std::string &Name, double Value) {
  auto Found = Figures().find(Name);
  if (Found == Figures().end()) {
    State.SkipWithError(("figure not declared: " + Name).c_str());
    return;
  }
  Found->second.Reported = true;
  Found->second.Value = Value;
  State.counters[Name] = Value;
}

int RunAndCheck(int argc, char **argv) {
  bool Check = false;
  // Slot 0, the program name, stays in place, and --check is removed before benchmark::Initialize
  // so that the library does not reject it as an unrecognised argument.
  int Kept = 1;
  for (int Index = 1; Index < argc; ++Index) {
    if (std::strcmp(argv[Index], "--check") == 0) {
      Check = true;
    } else {
      argv[Kept++] = argv[Index];
    }
  }
  argc = Kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  bool AllMet = true;
  std::printf("\n%-36s %10s %12s  %s\n", "figure", "value", "bound", "result");
  for (const auto &[Name, Entry] : Figures()) {
    // A declared figure that no benchmark reported counts as missed, even without a bound to
    // compare.
    if (!Entry.Reported) {
      std::printf("%-36s %10s %12s  not measured\n", Name.c_str(), "-", BoundText(Entry).c_str());
      AllMet = false;
      continue;
    }
    bool Met = Meets(Entry);
    AllMet = AllMet && Met;
    const char *Result = Entry.Kind == Bound::Information ? "information" : Met ? "met" : "MISSED";
    std::printf("%-36s %10.3f %12s  %s\n", Name.c_str(), Entry.Value, BoundText(Entry).c_str(), Result);
  }
  // Without --check the result is 0 even when figures missed. Unrecognised arguments return 2
  // before anything runs.
  return Check && !AllMet ? 1 : 0;
}

}  // namespace bench
