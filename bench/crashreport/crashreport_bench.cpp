// The crash reporter's hot paths against references in the same run, in alternating rounds; prints
// the medians and the spread of the rounds' ratios at the end (ours / reference in wall time per
// item: above 1 means ours is slower). "log" is a burst of records through the hub (its
// throughput), "call" one record's cost to its caller while the hub keeps up, "stack" the report's
// call-stack lines; the first two compare with formatting the same line into a locked deque ("call"
// timed call by call, as ours is), the last with the C library's backtrace_symbols.
#include <benchmark/benchmark.h>
#include <execinfo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "bench/common/Ratios.h"
#include "crashreport/env/FNCCallStack.h"
#include "crashreport/logging/FNCDFTLogger.h"
#include "crashreport/logging/FNCLogger.h"

namespace {

using bench::timed;

const std::string kText = "network request finished with status 200 after 35 ms for the report service";

// A record at info through the hub: made on the caller, queued, delivered to the ring.
void logThroughHub(benchmark::State& state) {
  fennic::FNCLogger::initLogger(4, false);
  timed(state, "log/ours", [] { fennic::FNCLogger::log(kText, 4); });
  fennic::FNCLogger::loggingQueue().sync([] {});
}

// One record's cost to its caller while the hub keeps up (the queue is drained between calls,
// outside the measured time).
void logCallWhileIdle(benchmark::State& state) {
  fennic::FNCLogger::initLogger(4, false);
  double ns = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fennic::FNCLogger::log(kText, 4);
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    fennic::FNCLogger::loggingQueue().sync([] {});
    state.ResumeTiming();
  }
  if (state.iterations() > 0) bench::nanosPerItem()["call/ours"] = ns / double(state.iterations());
}

// The reference's work: the same line formatted on the caller and kept in a locked, bounded deque.
struct LockedDeque {
  std::mutex m;
  std::deque<std::string> lines;
  void add() {
    char head[64];
    std::snprintf(head, sizeof head, "%.2d-%.2d %.2d:%.2d:%.2d.%.3d %d - I FNCLog: ", 1, 2, 3, 4, 5, 6, 42);
    std::string line = head + kText;
    std::lock_guard g(m);
    lines.push_back(std::move(line));
    if (lines.size() > 200) lines.erase(lines.begin(), lines.begin() + 40);
  }
};

void logIntoLockedDeque(benchmark::State& state) {
  LockedDeque deque;
  timed(state, "log/reference", [&] { deque.add(); });
  benchmark::DoNotOptimize(deque.lines.size());
}

// The reference of one call, timed the same way as ours: each call on its own clock readings,
// with the same pause between calls.
void callIntoLockedDeque(benchmark::State& state) {
  LockedDeque deque;
  double ns = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    deque.add();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    benchmark::DoNotOptimize(deque.lines.size());
    state.ResumeTiming();
  }
  if (state.iterations() > 0) bench::nanosPerItem()["call/reference"] = ns / double(state.iterations());
}

__attribute__((noinline)) void stackLines(benchmark::State& state, int depth) {
  if (depth > 0) return stackLines(state, depth - 1);
  timed(state, "stack/ours", [] { benchmark::DoNotOptimize(fennic::FNCCallStackSymbols()); });
}

__attribute__((noinline)) void stackGlibc(benchmark::State& state, int depth) {
  if (depth > 0) return stackGlibc(state, depth - 1);
  timed(state, "stack/reference", [] {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, n);
    benchmark::DoNotOptimize(symbols);
    std::free(symbols);
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("log/ours", logThroughHub);
  benchmark::RegisterBenchmark("log/reference", logIntoLockedDeque);
  benchmark::RegisterBenchmark("call/ours", logCallWhileIdle);
  benchmark::RegisterBenchmark("call/reference", callIntoLockedDeque);
  benchmark::RegisterBenchmark("stack/ours", [](benchmark::State& s) { stackLines(s, 20); });
  benchmark::RegisterBenchmark("stack/reference", [](benchmark::State& s) { stackGlibc(s, 20); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  constexpr int kRounds = 9;
  for (int round = 0; round < kRounds; ++round) {
    benchmark::ConsoleReporter reporter;  // one per run: the library's default one is for one run only
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::recordRound();
  }
  benchmark::Shutdown();
  std::printf("\nmedians of %d alternating rounds", kRounds);
  bench::printRatiosWithGoals({{"log", 0}, {"call", 0.5}, {"stack", 0}});
  return 0;
}
