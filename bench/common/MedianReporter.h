// Google Benchmark runs compared by medians on a shared machine: withMedianDefaults() adds, unless
// the command line sets repetitions itself, seven repetitions of every benchmark run interleaved
// with the others' (so that a busy moment of the machine falls on both sides of a comparison) and
// reported as aggregates only; MedianReporter keeps each benchmark's median rate (bytes or items per
// second) by name, or its single run's when there are no repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

// The arguments with the defaults put in front of the caller's (which win where both are given).
inline std::vector<char*> withMedianDefaults(int argc, char** argv, const char* minTime = "0.1") {
  static std::vector<std::string> defaults;
  std::vector<char*> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) return args;
  defaults = {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
              "--benchmark_report_aggregates_only=true", std::string("--benchmark_min_time=") + minTime};
  std::vector<char*> front;
  for (auto& d : defaults) front.push_back(d.data());
  args.insert(args.begin() + 1, front.begin(), front.end());
  return args;
}

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.str();
      if (name.ends_with("/real_time")) name.resize(name.size() - 10);
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || medians_.count(name))) continue;
      for (const char* counter : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(counter);
        if (it == run.counters.end()) continue;
        rates[name] = it->second.value;
        if (median) medians_.insert(name);
        break;
      }
    }
  }
  // Rate by benchmark name ("digest/md5/ours").
  std::map<std::string, double> rates;

 private:
  std::set<std::string> medians_;
};

}  // namespace bench
