// The crash reporter's hot paths against references in the same run, in alternating rounds; prints
// the medians and the spread of the rounds' ratios at the end (ours / reference in wall time per
// item: above 1 means ours is slower). "log" is a burst of records through the hub (its
// throughput), "call" one record's cost to its caller while the hub keeps up, "callcold" the same
// when each record finds the hub's queue run dry, "stack" the report's call-stack lines; the first
// three compare with formatting the same line into a locked deque ("call" and "callcold" timed call
// by call, as ours is), the last with the C library's backtrace_symbols.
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

// One record's cost to its caller while the hub keeps up: between calls, outside the measured
// time, the caller waits until its record was delivered ("call"; the hub's drain block is still
// there for the next record), or until the logging queue has run dry ("callcold": the next record
// finds no drain block and posts one).
void logCall(benchmark::State& state, const char* name, bool queueRunsDry) {
  fennic::FNCLogger::initLogger(4, false);
  double ns = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fennic::FNCLogger::log(kText, 4);
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (queueRunsDry) fennic::FNCLogger::loggingQueue().sync([] {});
    else fennic::FNCLogger::flush();
    state.ResumeTiming();
  }
  fennic::FNCLogger::loggingQueue().sync([] {});
  if (state.iterations() > 0) bench::nanosPerItem()[name] = ns / double(state.iterations());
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
void callIntoLockedDeque(benchmark::State& state, const char* name) {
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
  if (state.iterations() > 0) bench::nanosPerItem()[name] = ns / double(state.iterations());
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
  benchmark::RegisterBenchmark("call/ours", [](benchmark::State& s) { logCall(s, "call/ours", false); });
  benchmark::RegisterBenchmark("call/reference", [](benchmark::State& s) { callIntoLockedDeque(s, "call/reference"); });
  benchmark::RegisterBenchmark("callcold/ours", [](benchmark::State& s) { logCall(s, "callcold/ours", true); });
  benchmark::RegisterBenchmark("callcold/reference",
                               [](benchmark::State& s) { callIntoLockedDeque(s, "callcold/reference"); });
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
  bench::printRatiosWithGoals({{"log", 0}, {"call", 0.5}, {"callcold", 0}, {"stack", 0}});
  return 0;
}
