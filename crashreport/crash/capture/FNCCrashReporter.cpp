/*
 * Installs and removes the crash handlers, passes incident and send events to a delegate, and
 * samples running threads into reports without a crash. Sampling lists the threads, reads each
 * one's frames while it is suspended, and symbolicates only after it runs again. Each sample goes
 * into a fresh report, apart from the shared live one. The delegate and the filter share one lock
 * and are handed out as copies, so delegate calls and filter matching run with the lock released.
 */
#include "crashreport/crash/capture/FNCCrashReporter.h"

#include <unistd.h>

#include <chrono>
#include <set>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashLog.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/inspect/FNCMachInspect.h"
#include "crashreport/rawdump/ThreadPark.h"

namespace fennic {

FNCCrashReporter& FNCCrashReporter::sharedReporter() {
  static FNCCrashReporter* reporter = new FNCCrashReporter;  // lives until the process ends
  return *reporter;
}

bool FNCCrashReporter::enableCrashReporter() {
  FNCCrashHandler::installHandlerWithCrashType(FNCCrashTypeAll);
  return true;
}

bool FNCCrashReporter::disableCrashReporter() {
  FNCCrashHandler::uninstallHandlerByCrashType(FNCCrashTypeAll);
  return false;
}

bool FNCCrashReporter::detectiveCrashReporterRunning() {
  FNCCrashHandler::detectiveHandlerRunning();
  return false;
}

void FNCCrashReporter::setCrashIncident(bool incident) {
  // The flag is set before the delegate hears of the incident; clearing it notifies nobody.
  crashIncident_ = incident;
  if (!incident) return;
  // The copied shared_ptr keeps the delegate alive through the call even if setDelegate replaces
  // it meanwhile.
  if (auto d = delegate()) d->didCrashAccidentHappened();
}

void FNCCrashReporter::sendLiveCrashReport() {
  // Sending is left to the delegate; with none set, nothing happens here.
  if (auto d = delegate()) d->willSendCrashReport();
}

void FNCCrashReporter::setDelegate(std::shared_ptr<FNCCrashReporterDelegate> delegate) {
  std::lock_guard g(lock_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<FNCCrashReporterDelegate> FNCCrashReporter::delegate() const {
  std::lock_guard g(lock_);
  return delegate_;
}

void FNCCrashReporter::setCallStackSymbolExcludeFilter(std::vector<std::string> filter) {
  std::lock_guard g(lock_);
  filter_ = std::move(filter);
}

std::vector<std::string> FNCCrashReporter::callStackSymbolExcludeFilter() const {
  std::lock_guard g(lock_);
  return filter_;
}

std::optional<std::string> FNCCrashReporter::accidentShouldIgnoredAccordingCallStackSymbols(
    const std::vector<std::string>& lines) const {
  auto filter = callStackSymbolExcludeFilter();
  if (filter.empty() || lines.empty()) return std::nullopt;
  for (const auto& line : lines) {
    for (const auto& name : filter) {
      // The blanks make the name match a whole column: "Foo" is found in "0  Foo   0x..." but not
      // in "0  FooBar   0x...". The first matching line decides, and within it the order of the
      // filter.
      if (line.find(" " + name + " ") != std::string::npos) return name;
    }
  }
  return std::nullopt;
}

namespace {

constexpr int kMaxSampledThreads = 512;

// The frame buffer has its full size from construction, so reading a stack into it needs no
// allocation.
struct Sample {
  fnc_thread_t tid = 0;
  std::vector<uint64_t> frames = std::vector<uint64_t>(kFNCFrameCapacity);
  int count = 0;
};

// Reads one thread's frame addresses: the caller's directly, another while it stands still.
bool readFrames(Sample& sample, fnc_thread_t self) {
  // The calling thread must not suspend itself, as it could not then reach the resume.
  const bool other = sample.tid != self;
  if (other && !fnc_mach_thread_suspend(sample.tid)) return false;
  // Nothing between suspend and resume may allocate, take a lock or return early: the stopped
  // thread may hold the heap lock, and an early return would leave it stopped.
  sample.count = fnc_mach_thread_frames(sample.tid, sample.frames.data(), kFNCFrameCapacity);
  if (other) fnc_mach_thread_resume(sample.tid);
  return true;
}

// The threads, main thread first; empty when they cannot be listed.
std::vector<fnc_thread_t> threadList() {
  std::vector<fnc_thread_t> tids(kMaxSampledThreads);
  int n = fnc_list_threads(tids.data(), kMaxSampledThreads);
  tids.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return tids;
}

// Must run after the sampled threads have been resumed, because it allocates and symbolicates. The
// report's time is therefore that of building, slightly later than the samples.
std::shared_ptr<FNCCrashReport> reportOf(std::vector<Sample>& samples, fnc_thread_t self) {
  auto report = std::make_shared<FNCCrashReport>();
  using namespace std::chrono;
  report->crashedTime =
      static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  std::vector<FNCThreadInfoRef> threads;
  std::set<std::string> modules;
  for (size_t i = 0; i < samples.size(); ++i) {
    auto info = std::make_shared<FNCThreadInfo>();
    // The index field has 8 bits, so thread 256 gets index 0 again; threadId still tells the two
    // apart.
    info->index = static_cast<uint8_t>(i % 256);
    info->threadId = static_cast<uint64_t>(samples[i].tid);
    info->highLightThread = samples[i].tid == self;
    // On Linux the main thread's id equals the process id.
    info->mainThread = samples[i].tid == getpid();
    FNCStackFrames frames = FNCThreadBacktraceSymbolicate(samples[i].frames.data(), samples[i].count);
    // Module names are gathered before the frames are moved into info; the set keeps each name
    // once for the image list.
    for (const auto& f : frames)
      if (f->module) modules.insert(*f->module);
    if (!frames.empty()) info->stackFrames = std::move(frames);
    char name[256];
    info->name = fnc_mach_thread_name(samples[i].tid, name, sizeof name) ? name : "";
    threads.push_back(std::move(info));
  }
  report->setThreadList(threads);
  report->setImageList(FNCBinaryImagesOfModules(modules, false));
  return report;
}

// The main thread's sample; false under the conditions of the main-thread samples.
bool mainThreadSample(Sample& sample) {
  std::vector<fnc_thread_t> tids = threadList();
  const fnc_thread_t self = fnc_mach_thread_self();
  // Relies on the main thread being first in the list. A caller on the main thread gets no sample.
  if (tids.empty() || tids.front() == self) return false;
  sample.tid = tids.front();
  return readFrames(sample, self);
}

}  // namespace

std::optional<std::vector<uint64_t>> FNCCrashReporter::mainThreadCallStackReturnAddresses() {
  Sample sample;
  // A stack without frames counts as no result here, while mainThreadCallStackSymbols still
  // returns a report for it.
  if (!mainThreadSample(sample) || sample.count <= 0) return std::nullopt;
  // Cuts the unused tail of the buffer: with a count of 12, the first 12 addresses remain.
  sample.frames.resize(static_cast<size_t>(sample.count));
  return sample.frames;
}

std::shared_ptr<FNCCrashReport> FNCCrashReporter::mainThreadCallStackSymbols() {
  std::vector<Sample> samples(1);
  if (!mainThreadSample(samples[0])) return nullptr;
  return reportOf(samples, fnc_mach_thread_self());
}

std::shared_ptr<FNCCrashReport> FNCCrashReporter::allThreadCallStackSymbols() {
  std::vector<fnc_thread_t> tids = threadList();
  if (tids.empty()) return nullptr;
  const fnc_thread_t self = fnc_mach_thread_self();
  std::vector<Sample> samples(tids.size());  // allocated before any thread stands still
  for (size_t i = 0; i < tids.size(); ++i) {
    samples[i].tid = tids[i];
    // Threads are stopped one after another, so the stacks come from slightly different moments. A
    // thread that cannot be suspended keeps a count of 0 and stays in the report without frames.
    readFrames(samples[i], self);
  }
  return reportOf(samples, self);
}

std::string FNCCrashReporter::cstringToNSString(const char* text, const char* defaultValue) {
  // An empty text is returned as it is; the default replaces only null, and a null default gives
  // an empty string.
  if (text) return text;
  return defaultValue ? defaultValue : "";
}

}  // namespace fennic
