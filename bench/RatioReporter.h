#pragma once
// Prints Google Benchmark's table, then each measured case as a ratio against its baseline from the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavex::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each pair is (measured, baseline), by benchmark name.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> comparisons)
      : comparisons_(std::move(comparisons)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        nanoseconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios against their baselines (same run):\n");
    for (const auto& [measured, baseline] : comparisons_) {
      const auto m = nanoseconds_.find(measured);
      const auto b = nanoseconds_.find(baseline);
      if (m == nanoseconds_.end() || b == nanoseconds_.end() || b->second <= 0) continue;
      std::printf("  %-40s %10.1f ns  /  %-40s %10.1f ns  = %.2f\n", measured.c_str(), m->second,
                  baseline.c_str(), b->second, m->second / b->second);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> comparisons_;
  std::map<std::string, double> nanoseconds_;
};

}  // namespace kavex::bench
