#pragma once
// Console reporter that keeps each benchmark's time and prints the ratios
// asked for once every run is done.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string label, ours, bare;
  };
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto& r : ratios_)
      if (times_[r.bare] > 0) printf("ratio %s: %.2f\n", r.label.c_str(), times_[r.ours] / times_[r.bare]);
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

// main() of a ratio benchmark.
inline int run_with_ratios(int argc, char** argv, std::vector<RatioReporter::Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kavo::bench
