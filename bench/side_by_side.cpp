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

std::map<std::string, Figure> &Figures() {
  static std::map<std::string, Figure> All;
  return All;
}

double Fastest(std::vector<double>::const_iterator First, std::vector<double>::const_iterator Last) {
  return First == Last ? 0 : *std::min_element(First, Last);
}

double Median(std::vector<double> Values) {
  if (Values.empty()) {
    return 0;
  }
  auto Middle = Values.begin() + static_cast<std::ptrdiff_t>(Values.size() / 2);
  std::nth_element(Values.begin(), Middle, Values.end());
  return *Middle;
}

bool Meets(const Figure &Entry) {
  return Entry.Kind == Bound::AtLeast ? Entry.Value >= Entry.Limit : Entry.Value <= Entry.Limit;
}

}  // namespace

void PairedSamples::AddPair(double BaselineNs, double CandidateNs) {
  BaselineNs_.push_back(BaselineNs);
  CandidateNs_.push_back(CandidateNs);
}

double PairedSamples::CostRatio() const {
  std::vector<double> GroupRatios;
  for (size_t First = 0; First + kPairsPerGroup <= BaselineNs_.size(); First += kPairsPerGroup) {
    auto Offset = static_cast<std::ptrdiff_t>(First);
    auto Width = static_cast<std::ptrdiff_t>(kPairsPerGroup);
    double Baseline = Fastest(BaselineNs_.begin() + Offset, BaselineNs_.begin() + Offset + Width);
    double Candidate = Fastest(CandidateNs_.begin() + Offset, CandidateNs_.begin() + Offset + Width);
    GroupRatios.push_back(Candidate / Baseline);
  }
  return Median(GroupRatios);
}

double PairedSamples::FastestBaselineNs() const { return Fastest(BaselineNs_.begin(), BaselineNs_.end()); }
double PairedSamples::FastestCandidateNs() const { return Fastest(CandidateNs_.begin(), CandidateNs_.end()); }

bool DeclareFigure(const std::string &Name, Bound Kind, double Limit) {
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
    const char *Relation = Entry.Kind == Bound::AtLeast ? ">=" : "<=";
    if (!Entry.Reported) {
      std::printf("%-36s %10s %s %9.3f  not measured\n", Name.c_str(), "-", Relation, Entry.Limit);
      AllMet = false;
      continue;
    }
    bool Met = Meets(Entry);
    AllMet = AllMet && Met;
    std::printf("%-36s %10.3f %s %9.3f  %s\n", Name.c_str(), Entry.Value, Relation, Entry.Limit,
                Met ? "met" : "MISSED");
  }
  return Check && !AllMet ? 1 : 0;
}

}  // namespace bench
