// A benchmark main that, after the usual table, prints each measured figure as
// a ratio to the reference measured in the same run.
//
//   VELMAR_BENCH_MAIN({{"BM_Ours/real_time", "BM_Reference/real_time"}, ...})
//
// With --benchmark_repetitions=N (and --benchmark_enable_random_interleaving,
// so that the rounds of the figure and of its reference alternate), each
// round's ratio is taken of that round's two runs, and the line gives the
// median ratio with the least and the greatest.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Each benchmark's real time per round, in the order the rounds ran.
  const std::map<std::string, std::vector<double>>& times() const { return times_; }

 private:
  std::map<std::string, std::vector<double>> times_;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio to reference (lower is better, 1.00 = same time):\n");
  for (const auto& [ours, ref] : pairs) {
    auto a = reporter.times().find(ours);
    auto b = reporter.times().find(ref);
    if (a == reporter.times().end() || b == reporter.times().end()) continue;
    std::vector<double> ratios;
    for (size_t k = 0; k < std::min(a->second.size(), b->second.size()); ++k) {
      if (b->second[k] > 0) ratios.push_back(a->second[k] / b->second[k]);
    }
    if (ratios.empty()) continue;
    if (ratios.size() == 1) {
      std::printf("  %-50s %6.2fx  (vs %s)\n", ours.c_str(), ratios[0], ref.c_str());
      continue;
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf("  %-50s %6.2fx  (%.2f-%.2fx over %zu rounds; vs %s)\n", ours.c_str(), median, ratios.front(),
                ratios.back(), n, ref.c_str());
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmar::bench

#define VELMAR_BENCH_MAIN(...) \
  int main(int argc, char** argv) { return ::velmar::bench::RunWithRatios(argc, argv, __VA_ARGS__); }
