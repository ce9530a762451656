// Throw and catch of a std::runtime_error from a given call depth, with the throw hook's recording
// off (the reference: the runtime's own throw behind one flag test) and on (a per-thread lookup and
// a backtrace of up to 128 frames per throw). The summary prints the time ratio on/off per depth.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "crashreport/throwhook/ThrowHook.h"

namespace {

[[gnu::noinline]] int descend(int depth) {
  if (depth == 0) throw std::runtime_error("x");
  int r = descend(depth - 1);
  asm volatile("" : "+r"(r));  // a real frame per level: no loop, no tail call
  return r + 1;
}

void throwAt(benchmark::State& state, bool recording) {
  if (recording) {
    crashreport::installNativeExceptionCapture();
  } else {
    crashreport::uninstallNativeExceptionCapture();
  }
  int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(descend(depth));
    } catch (const std::runtime_error& e) {
      benchmark::DoNotOptimize(&e);
    }
  }
  crashreport::uninstallNativeExceptionCapture();
}

void BM_ThrowRuntimeOnly(benchmark::State& state) { throwAt(state, false); }
void BM_ThrowRecorded(benchmark::State& state) { throwAt(state, true); }
BENCHMARK(BM_ThrowRuntimeOnly)->Arg(1)->Arg(20)->Arg(100);
BENCHMARK(BM_ThrowRecorded)->Arg(1)->Arg(20)->Arg(100);

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      auto slash = name.find('/');
      (name.find("Recorded") != std::string::npos ? recorded_ : reference_)[name.substr(slash + 1)] =
          r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [depth, t] : recorded_) {
      if (reference_.count(depth)) {
        std::printf("depth %s: recorded throw takes %.2fx the time of the runtime's throw\n", depth.c_str(),
                    t / reference_[depth]);
      }
    }
  }

 private:
  std::map<std::string, double> recorded_, reference_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
