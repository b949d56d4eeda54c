// A benchmark main that, after the usual table, prints each measured figure as
// a ratio to the reference measured in the same run.
//
//   VELMAR_BENCH_MAIN({{"BM_Ours/real_time", "BM_Reference/real_time"}, ...})
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmar::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio to reference (lower is better, 1.00 = same time):\n");
  for (const auto& [ours, ref] : pairs) {
    auto a = reporter.times().find(ours);
    auto b = reporter.times().find(ref);
    if (a == reporter.times().end() || b == reporter.times().end() || b->second == 0) continue;
    std::printf("  %-50s %6.2fx  (vs %s)\n", ours.c_str(), a->second / b->second, ref.c_str());
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmar::bench

#define VELMAR_BENCH_MAIN(...) \
  int main(int argc, char** argv) { return ::velmar::bench::RunWithRatios(argc, argv, __VA_ARGS__); }
