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
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] =
            Time{run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios against their baselines (same run):\n");
    for (const auto& [measured, baseline] : comparisons_) {
      const auto m = times_.find(measured);
      const auto b = times_.find(baseline);
      if (m == times_.end() || b == times_.end() || b->second.value <= 0) continue;
      // Both sides in the same unit: the ratio of adjusted times is only meaningful then.
      const double ratio = m->second.unit == b->second.unit ? m->second.value / b->second.value : 0.0;
      std::printf("  %-40s %10.1f %s  /  %-40s %10.1f %s  = %.2f\n", measured.c_str(), m->second.value,
                  m->second.unit, baseline.c_str(), b->second.value, b->second.unit, ratio);
    }
  }

 private:
  struct Time {
    double value;
    const char* unit;
  };
  std::vector<std::pair<std::string, std::string>> comparisons_;
  std::map<std::string, Time> times_;
};

}  // namespace kavex::bench
