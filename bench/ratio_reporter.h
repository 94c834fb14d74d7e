// RatioReporter: the console table of Google Benchmark, followed by a summary
// of ratios between benchmarks of the same run (ours against a baseline),
// which each benchmark program prints from the times kept here. With
// --benchmark_repetitions the ratios are of the medians, which a busy machine
// disturbs least.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace quorl {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Summary = std::function<void(const RatioReporter&)>;

  explicit RatioReporter(Summary summary) : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.function_name)) {
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
      } else if (run.aggregate_name == "median") {
        medians_.insert(run.run_name.function_name);
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(*this);
  }

  // Whether the benchmark `name` (as registered, without /real_time) ran.
  bool ran(const std::string& name) const { return seconds_.count(name) != 0; }

  // The time of the benchmark `a` over the time of `b` (as registered,
  // without /real_time), or 0 when either did not run.
  double ratio(const std::string& a, const std::string& b) const {
    auto found_a = seconds_.find(a);
    auto found_b = seconds_.find(b);
    if (found_a == seconds_.end() || found_b == seconds_.end()) return 0;
    return found_a->second / found_b->second;
  }

 private:
  Summary summary_;
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;  // the names whose time is a median
};

}  // namespace quorl
