/*
 * Turns a fatal signal or an uncaught exception into a crash report in two phases. The callback
 * first claims the incident and has the raw scene written, then a second phase symbolicates that
 * scene, applies the module filter, fills the shared report and sends it. The second phase
 * normally runs on a helper thread that has to be started beforehand; the crashed thread fills
 * gSecondPhase, moves gSecondPhaseWord from 0 to 1 and sleeps on that word until it reads 2 or the
 * limit passes. Without a helper, the second phase runs directly on the calling thread. Module
 * names gathered while symbolicating decide which binary images the report lists.
 */
#include "crashreport/crash/capture/FNCCrashCapture.h"

#include <execinfo.h>
#include <pthread.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>

#include "crashreport/crash/capture/FNCCrashLog.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/inspect/FNCMachInspect.h"
#include "crashreport/rawdump/RawDump.h"
#include "crashreport/rawdump/SafeIO.h"
#include "crashreport/rawdump/Unwind.h"
#include "platform/dispatch/ThreadHook.h"

namespace fennic {

namespace {

// Paired by position with the values from fnc_mach_thread_state_values, so a reordering on one
// side alone would label registers with the wrong contents.
const char* const kRegisterNames[kFNCThreadStateCount] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp",
                                                          "rsp", "r8",  "r9",  "r10", "r11", "r12", "r13",
                                                          "r14", "r15", "rip", "rflags", "cs", "fs", "gs"};

std::string moduleOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) return "???";
  return path.substr(slash + 1);
}

std::string describeLines(const std::vector<std::string>& lines) {
  platform::Array a;
  for (const auto& l : lines) a.emplace_back(l);
  return platform::Value(std::move(a)).description();
}

// The exception's return addresses, or those its user info carries (an exception made from a C++
// one has no stack of its own).
std::vector<uint64_t> exceptionAddresses(const platform::Exception& e) {
  if (!e.callStackReturnAddresses().empty()) return e.callStackReturnAddresses();
  std::vector<uint64_t> out;
  if (const platform::Array* a = e.userInfo()[UncaughtExceptionCallStackReturnAddress].asArray()) {
    for (const auto& v : *a) out.push_back(v.uint64Value());
  }
  return out;
}

// The source is chosen by whether return addresses exist, not symbols, so that this list and the
// one from exceptionAddresses describe the same stack.
std::vector<std::string> exceptionSymbols(const platform::Exception& e) {
  if (!e.callStackReturnAddresses().empty()) return e.callStackSymbols();
  std::vector<std::string> out;
  if (const platform::Array* a = e.userInfo()[UncaughtExceptionCallStackSymbol].asArray()) {
    // Entries that are not strings are kept as their description, so the list stays as long as the
    // array it came from.
    for (const auto& v : *a) out.push_back(v.asString() ? *v.asString() : v.description());
  }
  return out;
}

// Frames without a module add nothing, and the set folds repeats, so each module is looked up once
// later however many frames lie in it.
void addModules(const FNCStackFrames& frames, std::set<std::string>& modules) {
  for (const auto& f : frames) {
    if (f->module) modules.insert(*f->module);
  }
}

// Wall-clock time rather than a monotonic clock, because the result is stored as the moment of the
// crash.
double nowMilliseconds() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The threads of the scene that the first phase recorded.
void threadsFromScene(const FNCRawScene& scene, FNCCrashReport& report, std::set<std::string>& modules,
                      const fnc_mcontext64*& crashedContext) {
  std::vector<FNCThreadInfoRef> threads;
  for (int i = 0; i < scene.threadCount; ++i) {
    const FNCRawThread& t = scene.threads[i];
    auto info = std::make_shared<FNCThreadInfo>();
    info->index = static_cast<uint8_t>(i);
    // When crashedIndex matches no position, no thread is highlighted, and both
    // report.crashedThread and crashedContext keep the values they had.
    info->highLightThread = i == scene.crashedIndex;
    FNCStackFrames frames = FNCThreadBacktraceSymbolicate(t.frames, t.frameCount);
    if (!frames.empty()) {
      addModules(frames, modules);
      info->stackFrames = std::move(frames);
    }
    info->name = t.name;
    if (info->highLightThread) {
      // The crashed thread's own walk, made on that thread in the first phase (this may run on
      // another one).
      FNCStackFrames own = FNCThreadBacktraceSymbolicate(t.frames, t.frameCount);
      if (!own.empty()) info->backtrace = std::move(own);
      report.crashedThread = info;
      // Points into the scene instead of copying it. Without a recorded context the pointer stays
      // null, and the register dump comes out empty.
      if (t.hasContext) crashedContext = &t.context;
    }
    threads.push_back(std::move(info));
  }
  report.setThreadList(threads);
}

// Without the first phase: the calling thread alone, read from its own registers.
void threadFromSelf(void* context, FNCCrashReport& report, std::set<std::string>& modules, fnc_mcontext64& storage,
                    const fnc_mcontext64*& crashedContext) {
  // The caller supplies the storage because the context is still read after this function returns,
  // when the registers are dumped.
  fnc_mcontext_t ctx = context ? fnc_mach_context_from_ucontext(static_cast<const ucontext_t*>(context), &storage)
                               : fnc_mach_machine_context(fnc_mach_thread_self(), &storage);
  auto info = std::make_shared<FNCThreadInfo>();
  info->highLightThread = true;
  uint64_t addresses[kFNCFrameCapacity];
  int count = 0;
  if (ctx) {
    count = fnc_unwind_frames(context ? static_cast<const ucontext_t*>(context) : nullptr, ctx->ss.rsp, addresses,
                              kFNCFrameCapacity);
    // Fewer than two frames means the unwinder found no caller, so the other walker is tried. Its
    // count goes in as the capacity and comes back as the number of frames, hence the reset before
    // the call.
    if (count < 2) {
      count = kFNCFrameCapacity;
      if (!fnc_mach_thread_backtrace(ctx, addresses, &count)) count = 0;
    }
  }
  if (count > 0) {
    info->stackFrames = FNCThreadBacktraceSymbolicate(addresses, count);
    addModules(info->stackFrames, modules);
  }
  char name[256];
  info->name = fnc_mach_thread_name(fnc_mach_thread_self(), name, sizeof name) ? name : "";
  // This is the path of the code running now, taken with backtrace(), whereas stackFrames above
  // starts from the context that was passed in.
  info->backtrace = FNCThreadBacktraceSymbols();
  addModules(info->backtrace, modules);
  report.crashedThread = info;
  crashedContext = ctx;
  report.setThreadList({info});
}

void imagesOf(const std::set<std::string>& modules, FNCCrashReport& report) {
  report.setImageList(FNCBinaryImagesOfModules(modules, true));
}

// The first phase: claims the incident and puts the raw scene on disk before anything else runs.
// Returns false when this call must not go on (it never returns for a thread that is parked).
bool firstPhase(const platform::Exception* exception, int signal, siginfo_t* info, void* context) {
  // The claim decides who goes on: a different thread is marked in the report and parked for good,
  // the first claimant captures, and a repeat skips the capture so that the scene already taken is
  // not overwritten.
  FNCRawClaim claim = fnc_raw_claim();
  if (claim == FNCRawClaimOtherThread) {
    FNCCrashReport::sharedReport().setCrashedDuringCrashHandling(true);
    fnc_raw_park_forever(static_cast<const ucontext_t*>(context));
  }
  if (claim != FNCRawClaimFirst) return true;  // a repeated incident: the second phase sees it and gives up the handlers
  // Armed ahead of the capture, so that the capture itself already runs under the watchdog. An
  // exception has no signal of its own and is treated as SIGABRT here and in the incident.
  fnc_raw_arm_watchdog(exception ? SIGABRT : signal);
  FNCRawIncident incident{};
  incident.kind = exception ? FNCRawKindException : FNCRawKindSignal;
  incident.signo = exception ? SIGABRT : signal;
  incident.info = info;
  incident.context = static_cast<const ucontext_t*>(context);
  // Declared outside the branch, like the context below, because the incident holds bare pointers
  // into both until fnc_raw_capture has run.
  std::vector<uint64_t> addresses;
  ucontext_t own;
  if (exception) {
    // An exception arrives without a fault context to rely on, so the registers of this very call
    // are used. If getcontext fails, the passed context stays in place.
    if (getcontext(&own) == 0) incident.context = &own;
    incident.name = exception->name().c_str();
    incident.reason = exception->reason().c_str();
    addresses = exceptionAddresses(*exception);
    incident.exceptionFrames = addresses.data();
    incident.exceptionFrameCount = static_cast<int32_t>(addresses.size());
  }
  fnc_raw_capture(&incident);
  return true;
}

}  // namespace

// Pairs addresses[i] with records[i], so both arrays need count entries. A skipped address still
// uses up its index: with the second of three skipped, the frames are numbered 0 and 2.
FNCStackFrames FNCStackFramesFromRecords(const uint64_t* addresses, const FNCSymbolRecord* records, int count) {
  FNCStackFrames frames;
  for (int i = 0; i < count; ++i) {
    uint64_t a = addresses[i];
    if (a == 1) continue;
    const FNCSymbolRecord& r = records[i];
    auto f = std::make_shared<FNCStackFrame>();
    f->index = static_cast<uint8_t>(i);
    f->loadAddress = a;
    if (r.found) {
      f->baseAddress = r.imageBase;
      // First taken as the distance from the image base, left alone when the address does not lie
      // above it, and replaced below when a usable symbol is known.
      if (a > r.imageBase) f->offset = a - r.imageBase;
      f->module = moduleOf(r.imagePath);
      if (*f->module != "???" && r.symbolName && !r.symbolName->empty() && *r.symbolName != "<redacted>") {
        // With the image at 0x1000, the symbol foo at 0x1200 and the address 0x1234, the text is
        // "foo + 52" and the offset changes from 0x234 to 0x200, the start of the symbol within
        // the image.
        f->symbol = *r.symbolName + " + " + std::to_string(a - r.symbolAddress);
        if (r.symbolAddress > r.imageBase) f->offset = r.symbolAddress - r.imageBase;
      }
    } else {
      f->module = "???";
      f->offset = 0;
    }
    crashDebugLog("[Fennic][Debug] %@", f->debugDescription());
    frames.push_back(std::move(f));
  }
  return frames;
}

FNCStackFrames FNCThreadBacktraceSymbolicate(const uint64_t* addresses, int count, bool returnAddressesOnly) {
  if (!addresses || count <= 0) return {};
  // Every position after the first holds a return address, which follows its call and, after a
  // call that does not return (abort, raising an exception), already lies past the end of the
  // calling function: each is looked up one byte earlier, at its call, and keeps its own value.
  std::vector<uint64_t> calls(addresses, addresses + count);
  // With returnAddressesOnly the first entry is a return address too and is moved back as well.
  // The guard keeps 0 from wrapping round to the largest address and leaves 1 as it is.
  for (size_t i = returnAddressesOnly ? 0 : 1; i < calls.size(); ++i)
    if (calls[i] > 1) --calls[i];
  std::vector<fnc_symbolicate_record> found(static_cast<size_t>(count));
  fnc_mach_backtrace_symbolicate(calls.data(), found.data(), count);
  std::vector<FNCSymbolRecord> records(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto& s = found[static_cast<size_t>(i)];
    auto& r = records[static_cast<size_t>(i)];
    r.found = s.found != 0;
    r.imagePath = s.imagePath ? s.imagePath : "";
    r.imageBase = s.imageBase;
    if (s.symbolName) r.symbolName = s.symbolName;
    r.symbolAddress = s.symbolAddress;
  }
  // The original addresses go in, not the shifted ones: a return address 0x5001 is looked up at
  // 0x5000 but shown as 0x5001.
  return FNCStackFramesFromRecords(addresses, records.data(), count);
}

// Returns the loaded images whose name is in the set, in table order. Two images sharing a listed
// name are both kept, and a failed load gives an empty list.
std::vector<FNCBinaryImageRef> FNCBinaryImagesOfModules(const std::set<std::string>& modules, bool withPath) {
  int count = fnc_mach_image_count();
  crashDebugLog("[Fennic][Debug] Load %d binary images", count);
  std::vector<fnc_binary_image> table(static_cast<size_t>(count > 0 ? count : 0));
  int written = 0;
  std::vector<FNCBinaryImageRef> images;
  if (fnc_mach_load_binary_image(table.data(), count, &written) != 0) return images;
  for (int i = 0; i < written; ++i) {
    const fnc_binary_image& e = table[static_cast<size_t>(i)];
    if (!modules.count(e.name)) continue;
    auto image = std::make_shared<FNCBinaryImage>();
    image->name = e.name;
    image->uuid = e.uuid;
    image->arch = e.arch;
    image->baseAddress = e.base;
    // The end is exclusive: base 0x4000 with size 0x1000 gives 0x5000, the first address past the
    // image.
    image->endAddress = e.base + e.size;
    if (withPath) image->path = e.path;
    images.push_back(std::move(image));
  }
  return images;
}

FNCStackFrames FNCThreadBacktraceSymbols() {
  void* frames[kFNCFrameCapacity];
  int n = backtrace(frames, kFNCFrameCapacity);
  // The first two entries are this function and its caller, which say nothing about the crash.
  // Five captured frames therefore yield three addresses, and fewer than three leave nothing to
  // report.
  if (n < 3) return {};
  std::vector<uint64_t> addresses;
  for (int i = 2; i < n; ++i) addresses.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return FNCThreadBacktraceSymbolicate(addresses.data(), static_cast<int>(addresses.size()));
}

// A null context gives an empty list, so callers can pass on whatever context they managed to
// obtain.
std::vector<FNCRegisterInfoRef> FNCThreadRegisterDump(const fnc_mcontext64* context) {
  std::vector<FNCRegisterInfoRef> out;
  if (!context) return out;
  uint64_t values[kFNCThreadStateCount];
  fnc_mach_thread_state_values(context, values);
  for (int i = 0; i < kFNCThreadStateCount; ++i) {
    auto r = std::make_shared<FNCRegisterInfo>();
    r->name = kRegisterNames[i];
    r->content = values[i];
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The second phase runs on a thread of its own, started at install: the crashed thread may hold
// any lock or be inside any queue's block (the key-value queue's, the job queue's, the
// allocator's), and whatever the second phase waits for, the crashed thread waits for that thread
// only, with a limit, and then ends the process by its own signal. What the helper could not do
// in time stays in the raw dump for the next start.
struct SecondPhase {
  const platform::Exception* exception;
  int signal;
  siginfo_t* info;
  void* context;
};
// Has to be filled before the word becomes 1, since the helper reads it as soon as it sees that
// value. Its pointers are borrowed from the crashed thread.
SecondPhase gSecondPhase;
volatile uint32_t gSecondPhaseWord = 0;  // 0 idle, 1 handed over, 2 done
// Zero until the helper is ready. It also serves as the futex word on which the starting thread
// waits.
std::atomic<int32_t> gHelperTid{0};
// Four seconds, in nanoseconds.
constexpr int64_t kSecondPhaseLimitNs = 4000000000;

// Declared here because the helper calls it; the definition further down belongs to the same
// unnamed namespace.
void secondPhase(const platform::Exception* exception, int signal, siginfo_t* info, void* context);

void* secondPhaseThread(void*) {
  // Done before the thread id is published, so whoever sees a nonzero id finds a helper that
  // already has its signal stack.
  platform::dispatch::installThreadSignalStack();
  gHelperTid = raw::currentTid();
  raw::futexWakeAll(reinterpret_cast<volatile uint32_t*>(&gHelperTid));
  for (;;) {
    uint32_t w = __atomic_load_n(&gSecondPhaseWord, __ATOMIC_ACQUIRE);
    if (w != 1) {
      // The wait returns at once if the word no longer equals w, so a handover between the load
      // and this call is not lost. After the work is done the word stays 2 and the helper keeps
      // sleeping.
      raw::futexWait(&gSecondPhaseWord, w, -1);
      continue;
    }
    try {
      secondPhase(gSecondPhase.exception, gSecondPhase.signal, gSecondPhase.info, gSecondPhase.context);
    } catch (...) {
      // Swallowing the exception lets the word still reach 2 below; otherwise the process would
      // terminate here while the crashed thread is waiting.
      raw::writeStderr("[Fennic] The crash report could not be completed; the raw dump keeps it.\n");
    }
    // The release store pairs with the acquire load in handOver, so a waiter that reads 2 also
    // sees what the second phase wrote. It must come before the wake, because the waiter checks
    // the word again.
    __atomic_store_n(&gSecondPhaseWord, 2u, __ATOMIC_RELEASE);
    raw::futexWakeAll(&gSecondPhaseWord);
  }
  return nullptr;
}

// Hands the second phase over and waits for it, at most kSecondPhaseLimitNs. False when there is
// no helper (or this is the helper): the caller runs it itself.
bool handOver(const platform::Exception* exception, int signal, siginfo_t* info, void* context) {
  const int32_t helper = gHelperTid.load();
  // A helper that crashed itself must not wait for its own answer, which could not come before the
  // limit ran out.
  if (helper == 0 || helper == raw::currentTid()) return false;
  gSecondPhase = SecondPhase{exception, signal, info, context};
  uint32_t idle = 0;
  // Nothing sets the word back to 0, so this exchange succeeds once per process. Its release half
  // publishes gSecondPhase to the helper.
  if (!__atomic_compare_exchange_n(&gSecondPhaseWord, &idle, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  raw::futexWakeAll(&gSecondPhaseWord);
  // A fixed deadline on the monotonic clock keeps early wake-ups from stretching the limit: woken
  // after 1.5 seconds, the loop waits at most the remaining 2.5.
  const int64_t deadline = raw::monotonicNanoseconds() + kSecondPhaseLimitNs;
  for (;;) {
    uint32_t w = __atomic_load_n(&gSecondPhaseWord, __ATOMIC_ACQUIRE);
    if (w == 2) break;
    int64_t left = deadline - raw::monotonicNanoseconds();
    if (left <= 0) {
      raw::writeStderr("[Fennic] The crash report did not complete in time; the raw dump keeps it.\n");
      break;
    }
    raw::futexWait(&gSecondPhaseWord, w, left);
  }
  // Also true after a timeout, because the helper may still be working and the caller must not run
  // the same phase beside it.
  return true;
}

}  // namespace

// Returns once the helper has published its id, so a crash right after this call can already be
// handed over. Further calls find the id set and start nothing; false means the thread could not
// be created.
bool FNCStartCrashSecondPhaseThread() {
  if (gHelperTid.load() != 0) return true;
  // Signals meant for the process never land here; faults of its own still reach the handlers.
  sigset_t blocked, old;
  sigemptyset(&blocked);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&blocked, s);
  // A new thread inherits its creator's mask, so the signals are blocked before pthread_create and
  // the old mask comes back right after it, whether or not creation worked.
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  pthread_t thread;
  int started = pthread_create(&thread, nullptr, secondPhaseThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started != 0) return false;
  // Nobody joins the helper. Its loop has no exit, so the handle remains usable for naming it
  // after the detach.
  pthread_detach(thread);
  while (gHelperTid.load() == 0) raw::futexWait(reinterpret_cast<volatile uint32_t*>(&gHelperTid), 0, 10000000);
  pthread_setname_np(thread, "fennic.crash");
  return true;
}

void FNCCrashHandlerCallback(const platform::Exception* exception, int signal, siginfo_t* info, void* context) {
  if (!firstPhase(exception, signal, info, context)) return;
  // From here on the raw scene is on disk.
  if (fnc_raw_scene() && fnc_raw_owner_tid() == raw::currentTid() && handOver(exception, signal, info, context)) return;
  secondPhase(exception, signal, info, context);
}

namespace {

void secondPhase(const platform::Exception* exception, int signal, siginfo_t* info, void* context) {
  crashDebugLog("[Fennic][Info] Handle the crash scene in callback");
  // Read before the slow work, so the report carries a time close to the crash and not that of its
  // completion.
  double now = nowMilliseconds();
  FNCCrashReporter& reporter = FNCCrashReporter::sharedReporter();
  FNCCrashReport& report = FNCCrashReport::sharedReport();
  bool hadIncident = reporter.exchangeCrashIncident();
  if (!hadIncident) {
    reporter.setCrashIncident(true);
  } else if (!exception && report.uncaughtException) {
    // A signal after a recorded exception belongs to the same crash, as when an uncaught exception
    // ends in abort. The report keeps describing the exception and just the handlers are removed.
    crashDebugLog("[Fennic][Info] Trapped on NSException and ignore the signal(%d)", signal);
    FNCCrashHandler::uninstallHandlerByCrashType(FNCCrashTypeEverything);
    return;
  }
  bool handling = report.exchangeCrashHandling(true);
  // Either flag means that a crash is already being handled. The report is marked, its other
  // fields stay untouched, and the handlers go so that a further fault does not come back here.
  if (hadIncident || handling) {
    report.setCrashedDuringCrashHandling(true);
    FNCCrashHandler::uninstallHandlerByCrashType(FNCCrashTypeEverything);
    return;
  }

  report.crashedTime = now;
  report.crashCategory = std::string(FNCCrashCategoryNormal);
  const FNCRawScene* scene = fnc_raw_scene();
  if (!exception) {
    report.crashType = 2;
    report.crashName = fnc_mach_bsdsignal_name(signal);
    report.crashReason = fnc_mach_bsdsignal_code_name(signal, info ? info->si_code : 0);
    uint64_t address = 0;
    // The recorded address wins. Otherwise si_addr counts just for codes above zero other than
    // SI_KERNEL: SEGV_MAPERR (1) carries an address, while SI_TKILL (-6), as from raise(),
    // describes the sender, so the address stays 0.
    if (scene) {
      address = scene->faultAddress;
    } else if (info && info->si_code > 0 && info->si_code != SI_KERNEL) {
      address = reinterpret_cast<uint64_t>(info->si_addr);
    }
    report.faultAddress = formatAddress(address);
  } else {
    report.crashType = 1;
    // The report keeps its own copy, and its presence is what the check for a following signal
    // looks at.
    report.uncaughtException = std::make_shared<platform::Exception>(*exception);
    report.crashName = exception->name();
    report.crashReason = exception->reason();
    std::vector<std::string> lines = exceptionSymbols(*exception);
    if (!lines.empty()) {
      if (auto filter = reporter.accidentShouldIgnoredAccordingCallStackSymbols(lines)) {
        crashLog("[Fennic][Warning] The uncaught exception '%@' IGNORED to report because of the module filter '%@'",
                 exception->name(), *filter);
        // Dropping the raw dump as well matters, because what stays in it is meant for the next
        // start and would bring the ignored crash back.
        fnc_raw_discard();
        return;
      }
    }
  }

  std::set<std::string> modules;
  const fnc_mcontext64* crashedContext = nullptr;
  // Lives at function level because crashedContext may point to it when the registers are dumped
  // below.
  fnc_mcontext64 own;
  if (scene) {
    threadsFromScene(*scene, report, modules, crashedContext);
  } else {
    // For an exception the context is withheld, which makes threadFromSelf read the current
    // registers and walk the current stack.
    threadFromSelf(exception ? nullptr : context, report, modules, own, crashedContext);
  }
  if (report.crashedThread) report.setRegisterList(FNCThreadRegisterDump(crashedContext));

  if (exception) {
    mustLog(platform::log::format(" Trapped uncaught exception '%@', reason: '%@' \n%@\n", exception->name(),
                                  exception->reason(), describeLines(exception->callStackSymbols())));
    std::vector<uint64_t> addresses = exceptionAddresses(*exception);
    if (report.crashedThread) {
      // These are return addresses from the first entry on, hence the final argument, which has
      // the first one looked up at its call too.
      report.crashedThread->exceptionCallStack =
          FNCThreadBacktraceSymbolicate(addresses.data(), static_cast<int>(addresses.size()), true);
      addModules(report.crashedThread->exceptionCallStack, modules);
    }
  } else {
    std::vector<std::string> lines = report.crashedThread ? report.crashedThread->callStackSymbols()
                                                          : std::vector<std::string>();
    // A signal brings no symbols with it, so this filter has to wait until the crashed thread is
    // symbolicated, unlike the one for exceptions above.
    if (auto filter = reporter.accidentShouldIgnoredAccordingCallStackSymbols(lines)) {
      crashLog("[Fennic][Warning] The fatal signal '%@(%d)' \n%@\n IGNORED to report because of the module filter '%@'",
               report.crashName, signal, describeLines(lines), *filter);
      fnc_raw_discard();
      return;
    }
    mustLog(platform::log::format(" Trapped fatal signal '%@(%d)' \n%@\n", report.crashName, signal,
                                  describeLines(lines)));
  }

  // Comes after the last addModules call, since a module added later would be missing from the
  // image list.
  imagesOf(modules, report);
  crashDebugLog("[Fennic][Info] Handle the crash scene done.");
  reporter.sendLiveCrashReport();
  crashDebugLog("[Fennic][Info] Uninstalling crash handler.");
  // After an exception just its own handler is removed, so the signal handlers remain for a signal
  // that may follow; after a signal all of them go.
  FNCCrashHandler::uninstallHandlerByCrashType(exception ? FNCCrashTypeNSException : FNCCrashTypeEverything);
}

}  // namespace

}  // namespace fennic
