#pragma once
// Prints Google Benchmark's table, then each measured case as a ratio against its baseline from the same run.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to compare medians of
// interleaved repetitions, which keeps slow drifts of the machine out of the ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kavex::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each pair is (measured, baseline), by benchmark name: the ratio of their times.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> comparisons)
      : comparisons_(std::move(comparisons)) {}
  // Pairs compared by throughput: the baseline's time over the measured one's.
  void compareThroughput(std::vector<std::pair<std::string, std::string>> comparisons) {
    throughputComparisons_ = std::move(comparisons);
  }

  // With repetitions, the median of a case stands for it; a single run stands for itself.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !medians_.contains(name))) {
        times_[name] = Time{run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)};
        if (median) medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios against their baselines (same run):\n");
    for (const auto& [measured, baseline] : comparisons_) printRatio(measured, baseline, false);
    if (throughputComparisons_.empty()) return;
    std::printf("Throughput against their baselines (same run; baseline time over measured time):\n");
    for (const auto& [measured, baseline] : throughputComparisons_) printRatio(measured, baseline, true);
  }

 private:
  struct Time {
    double value;
    const char* unit;
  };
  void printRatio(const std::string& measured, const std::string& baseline, bool throughput) const {
    const auto m = times_.find(measured);
    const auto b = times_.find(baseline);
    if (m == times_.end() || b == times_.end() || b->second.value <= 0 || m->second.value <= 0) return;
    // Both sides in the same unit: the ratio of adjusted times is only meaningful then.
    const double times = m->second.unit == b->second.unit ? m->second.value / b->second.value : 0.0;
    const double ratio = throughput && times > 0 ? 1.0 / times : times;
    std::printf("  %-40s %10.1f %s  /  %-40s %10.1f %s  = %.2f\n", measured.c_str(), m->second.value,
                m->second.unit, baseline.c_str(), b->second.value, b->second.unit, ratio);
  }

  std::vector<std::pair<std::string, std::string>> comparisons_;
  std::vector<std::pair<std::string, std::string>> throughputComparisons_;
  std::map<std::string, Time> times_;
  std::set<std::string> medians_;
};

}  // namespace kavex::bench
