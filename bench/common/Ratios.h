// Wall time per item of paired benchmarks ("<path>/ours" and "<path>/reference") and the table of
// their ratios printed after the run (ours / reference: above 1 means ours is slower).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>

namespace bench {

// Nanoseconds per item of each benchmark's last run, by name.
inline std::map<std::string, double>& nanosPerItem() {
  static std::map<std::string, double> table;
  return table;
}

// Times the loop itself (wall clock), so hand-offs to other threads count in full.
template <class F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0) nanosPerItem()[name] = ns / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

inline void printRatios(std::initializer_list<const char*> paths) {
  std::printf("\n%-9s %14s %14s %8s\n", "path", "ours ns/item", "ref ns/item", "ratio");
  auto& table = nanosPerItem();
  for (const char* path : paths) {
    auto ours = table.find(std::string(path) + "/ours");
    auto ref = table.find(std::string(path) + "/reference");
    if (ours == table.end() || ref == table.end() || ref->second <= 0) continue;
    std::printf("%-9s %14.0f %14.0f %8.2f\n", path, ours->second, ref->second, ours->second / ref->second);
  }
}

}  // namespace bench
