// Wall time per item of paired benchmarks ("<path>/ours" and "<path>/reference") and the table of
// their ratios printed after the run (ours / reference: above 1 means ours is slower). A program
// that runs its benchmarks several times (alternating rounds) gets the median of the rounds.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Nanoseconds per item of each benchmark's last run, by name.
inline std::map<std::string, double>& nanosPerItem() {
  static std::map<std::string, double> table;
  return table;
}

// Nanoseconds per item of each benchmark in every round recorded, by name.
inline std::map<std::string, std::vector<double>>& roundsPerItem() {
  static std::map<std::string, std::vector<double>> table;
  return table;
}

// Keeps the figures of the run that just ended as one round (call it after each
// RunSpecifiedBenchmarks of a program that runs its benchmarks several times).
inline void recordRound() {
  for (const auto& [name, ns] : nanosPerItem()) roundsPerItem()[name].push_back(ns);
}

// The median of the rounds of both benchmarks of a pair when both have rounds, else the last
// figures (which a program may also set itself); false when either is missing.
inline bool pairFigures(const std::string& path, double& ours, double& reference) {
  auto& rounds = roundsPerItem();
  auto o = rounds.find(path + "/ours"), r = rounds.find(path + "/reference");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (o != rounds.end() && r != rounds.end() && !o->second.empty() && !r->second.empty()) {
    ours = median(o->second);
    reference = median(r->second);
    return reference > 0;
  }
  auto& table = nanosPerItem();
  auto lo = table.find(path + "/ours"), lr = table.find(path + "/reference");
  if (lo == table.end() || lr == table.end() || lr->second <= 0) return false;
  ours = lo->second;
  reference = lr->second;
  return true;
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
  for (const char* path : paths) {
    double ours, ref;
    if (!pairFigures(path, ours, ref)) continue;
    std::printf("%-9s %14.0f %14.0f %8.2f\n", path, ours, ref, ours / ref);
  }
}

// A pair with its goal, as speed (reference time / ours: above 1 means ours is faster); a goal of
// 0 means none.
struct SpeedGoal {
  const char* path;
  double atLeast;
};

// The rounds' speeds of a pair (reference time / ours, round by round), when both have rounds.
inline std::vector<double> roundSpeeds(const std::string& path) {
  auto& rounds = roundsPerItem();
  auto o = rounds.find(path + "/ours"), r = rounds.find(path + "/reference");
  std::vector<double> speeds;
  if (o == rounds.end() || r == rounds.end()) return speeds;
  for (size_t i = 0; i < std::min(o->second.size(), r->second.size()); ++i)
    if (o->second[i] > 0) speeds.push_back(r->second[i] / o->second[i]);
  std::sort(speeds.begin(), speeds.end());
  return speeds;
}

// The table with each pair's speed ratio beside its goal, and the lowest and highest of the
// rounds' speeds when there were rounds.
inline void printRatiosWithGoals(std::initializer_list<SpeedGoal> pairs) {
  std::printf("\n%-9s %14s %14s %8s %8s %8s  %s\n", "path", "ours ns/item", "ref ns/item", "ratio", "speed", "goal",
              "rounds' speeds");
  for (const SpeedGoal& p : pairs) {
    double ours, ref;
    if (!pairFigures(p.path, ours, ref)) continue;
    std::printf("%-9s %14.0f %14.0f %8.2f %7.2fx", p.path, ours, ref, ours / ref, ref / ours);
    if (p.atLeast > 0)
      std::printf("  >= %.2fx", p.atLeast);
    else
      std::printf("  %8s", "-");
    auto speeds = roundSpeeds(p.path);
    if (speeds.size() > 1) std::printf("  %.2f-%.2f (%zu)", speeds.front(), speeds.back(), speeds.size());
    std::printf("\n");
  }
  std::printf("(ratio: ours / reference in time, above 1 means ours is slower; speed: its inverse)\n");
}

}  // namespace bench
