/*
 * Takes stack samples of live threads by suspending one, copying its frame addresses into memory
 * reserved beforehand, and resuming it. Symbol lookup and report building come only after the last
 * thread has been resumed. One lock serialises the samples, so two callers cannot suspend threads
 * at the same time.
 */
#include "crashreport/monitor/FNCMonitorSamples.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/inspect/FNCMachInspect.h"
#include "crashreport/rawdump/ThreadPark.h"

namespace fennic {

namespace {

constexpr int kMaxThreads = 512;
constexpr int kDumpSignalOffset = 5;  // the crash hooks' park signal: SIGRTMIN + 5

std::mutex sampleLock;

void ensureParkHandler() {
  // Must come before the first suspend: the default action of an unhandled real-time signal ends
  // the process. A handler already installed is kept.
  if (fnc_park_signal() == 0) fnc_park_install_handler(SIGRTMIN + kDumpSignalOffset);
}

// The thread's frame addresses into frames; their number (0 when it cannot be read).
int walk(fnc_thread_t thread, std::array<uint64_t, kFNCFrameCapacity>& frames) {
  const bool self = thread == fnc_mach_thread_self();
  // The calling thread is read without suspending it, since it could not resume itself.
  if (!self && !fnc_mach_thread_suspend(thread)) return 0;
  fnc_mcontext64 storage;
  // Goes in as the capacity of frames and comes back as the number of addresses written.
  int count = kFNCFrameCapacity;
  fnc_mcontext_t ctx = fnc_mach_machine_context(thread, &storage);
  if (!ctx || !fnc_mach_thread_backtrace(ctx, frames.data(), &count)) count = 0;
  // Nothing between suspend and resume may allocate: the suspended thread could hold the
  // allocator's lock, and this thread would then wait for it forever.
  if (!self) fnc_mach_thread_resume(thread);
  return count;
}

}  // namespace

std::optional<std::vector<uint64_t>> FNCSampleMainThreadReturnAddresses() {
  std::lock_guard g(sampleLock);
  // On Linux the main thread's id equals the process id.
  const fnc_thread_t main = static_cast<fnc_thread_t>(getpid());
  if (fnc_mach_thread_self() == main) return std::nullopt;
  ensureParkHandler();
  std::array<uint64_t, kFNCFrameCapacity> frames;
  const int count = walk(main, frames);
  if (count <= 0) return std::nullopt;
  return std::vector<uint64_t>(frames.begin(), frames.begin() + count);
}

std::shared_ptr<FNCCrashReport> FNCSampleAllThreads() {
  std::lock_guard g(sampleLock);
  ensureParkHandler();
  std::vector<int32_t> tids(kMaxThreads);
  const int n = fnc_list_threads(tids.data(), kMaxThreads);
  if (n <= 0) return nullptr;
  tids.resize(static_cast<size_t>(n));
  // Room for every thread's frames before the first one is parked.
  std::vector<std::array<uint64_t, kFNCFrameCapacity>> frames(tids.size());
  std::vector<int> counts(tids.size(), 0);
  // A thread that cannot be suspended, for instance because it ended after the listing, keeps a
  // count of 0 and appears in the report without frames.
  for (size_t i = 0; i < tids.size(); ++i) counts[i] = walk(tids[i], frames[i]);

  auto sample = std::make_shared<FNCCrashReport>();
  sample->crashedTime = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<FNCThreadInfoRef> threads;
  std::set<std::string> modules;
  const fnc_thread_t self = fnc_mach_thread_self();
  for (size_t i = 0; i < tids.size(); ++i) {
    auto info = std::make_shared<FNCThreadInfo>();
    // The index is one byte wide, so it wraps in large processes: position 300 gets index 44.
    // threadId still tells such threads apart.
    info->index = static_cast<uint8_t>(i % 256);
    info->threadId = static_cast<uint64_t>(tids[i]);
    info->highLightThread = tids[i] == self;
    info->mainThread = tids[i] == static_cast<fnc_thread_t>(getpid());
    char name[256];
    info->name = fnc_mach_thread_name(tids[i], name, sizeof name) ? name : "";
    FNCStackFrames stack = FNCThreadBacktraceSymbolicate(frames[i].data(), counts[i]);
    // Collects the module names seen in the frames, so the image list is requested for those
    // modules only.
    for (const auto& f : stack)
      if (f->module) modules.insert(*f->module);
    if (!stack.empty()) info->stackFrames = std::move(stack);
    threads.push_back(std::move(info));
  }
  sample->setThreadList(threads);
  sample->setImageList(FNCLoadedBinaryImages(modules));
  return sample;
}

}  // namespace fennic
