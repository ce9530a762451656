#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashLog.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/rawdump/RawDump.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "crashreport/rawdump/SafeIO.h"
#include "crashreport/rawdump/Unwind.h"
#include "platform/dispatch/ThreadHook.h"

namespace fennic {

const int g_FNCFatalSignals[kFNCFatalSignalCount] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

namespace {

std::atomic<bool> g_FNCSignalHandlerInstalled{false};
std::atomic<bool> gSignalHandlerForward{false};
stack_t g_FNCSignalStack{};
bool gPreviousSaved = false;
bool gStacksOffered = false;
struct sigaction g_FNCPreviousSignalHandlers[kFNCFatalSignalCount];

int indexOf(int signal) {
  for (int i = 0; i < kFNCFatalSignalCount; ++i) {
    if (g_FNCFatalSignals[i] == signal) return i;
  }
  return -1;
}

bool isOurs(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == FNCBSDSignalHandlerCallback;
}

// "<prefix><number><suffix>" to stderr with the safe writer.
void safeLine(const char* prefix, long number, const char* suffix) {
  char buffer[160];
  raw::SafeWriter w;
  w.buffer = buffer;
  w.capacity = sizeof buffer;
  w.put(prefix);
  w.putDec(number);
  w.put(suffix);
  w.putChar('\n');
  raw::writeAll(2, buffer, w.used);
}

void resetToDefaults() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int s : g_FNCFatalSignals) sigaction(s, &fallback, nullptr);
}

// An alternate stack of the given size above a guard page; the mapping's start in *mapping.
void* mapStack(size_t size, void** mapping) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* m = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  mprotect(m, page, PROT_NONE);  // the stack grows down into this page and faults there
  *mapping = m;
  return static_cast<char*>(m) + page;
}

bool hasLargeEnoughStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
         current.ss_size >= kFNCSignalStackSize;
}

// Every other thread of the process that has no alternate stack yet (threads started before the
// hooks, by code other than the platform) is offered one through the dump signal. A stack a thread
// took stays mapped for the life of the process: it cannot be told when that thread ends.
void offerSignalStacksToThreads() {
  int32_t tids[kFNCRawMaxThreads];
  int n = fnc_list_threads(tids, kFNCRawMaxThreads);
  const int32_t self = raw::currentTid();
  void* mapping = nullptr;
  void* stack = nullptr;
  int given = 0;
  for (int i = 0; i < n; ++i) {
    if (tids[i] == self) continue;
    if (!stack && !(stack = mapStack(kFNCSignalStackSize, &mapping))) break;
    const int r = fnc_park_offer_stack(tids[i], stack, kFNCSignalStackSize, 100000000);
    if (r == 1) {
      stack = nullptr;
      ++given;
    }
  }
  if (stack) munmap(mapping, kFNCSignalStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  if (given > 0) crashDebugLog("[Fennic][Debug] Gave %d running threads an alternative signal stack.", given);
}

}  // namespace

const struct sigaction* FNCPreviousSignalHandlerForSignal(int signal) {
  int i = indexOf(signal);
  return gPreviousSaved && i >= 0 ? &g_FNCPreviousSignalHandlers[i] : nullptr;
}

void FNCInstallThreadSignalStack() { platform::dispatch::installThreadSignalStack(); }

FNCCrashSignalHandler& FNCCrashSignalHandler::sharedHandler() {
  static FNCCrashSignalHandler* h = new FNCCrashSignalHandler;
  return *h;
}

bool FNCCrashSignalHandler::isInstalled() const { return g_FNCSignalHandlerInstalled; }

bool FNCCrashSignalHandler::installHandler() {
  if (g_FNCSignalHandlerInstalled) {
    crashDebugLog("[Fennic][Debug] Signal handler already installed.");
    return true;
  }
  g_FNCSignalHandlerInstalled = true;
  if (g_FNCSignalStack.ss_size == 0) {
    crashDebugLog("[Fennic][Debug] Allocating signal stack area.");
    void* mapping = nullptr;
    void* stack = hasLargeEnoughStack() ? nullptr : mapStack(kFNCSignalStackSize, &mapping);
    if (stack) {
      g_FNCSignalStack.ss_sp = stack;
      g_FNCSignalStack.ss_size = kFNCSignalStackSize;
      g_FNCSignalStack.ss_flags = 0;
      crashDebugLog("[Fennic][Debug] Setting signal stack area.");
      if (sigaltstack(&g_FNCSignalStack, nullptr) != 0) {
        crashLog("[Fennic][Error] Failed to initialize alternative signal stack: %s", std::strerror(errno));
        crashDebugLog("[Fennic][Debug] Failed to install signal handlers.");
        munmap(mapping, kFNCSignalStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
        g_FNCSignalStack = stack_t{};
        g_FNCSignalHandlerInstalled = false;
        return false;
      }
    } else {
      sigaltstack(nullptr, &g_FNCSignalStack);  // the thread has one already
    }
    // Every thread the platform starts from now on gets its own.
    platform::dispatch::setThreadStartHook(FNCInstallThreadSignalStack);
  }
  if (FNCInstallRawCrashCapture() && !gStacksOffered) {
    gStacksOffered = true;
    offerSignalStacksToThreads();
  }
  if (!gPreviousSaved) crashDebugLog("[Fennic][Debug] Initialize the previous signal handler list");

  struct sigaction action {};
  action.sa_sigaction = FNCBSDSignalHandlerCallback;
  sigemptyset(&action.sa_mask);
  action.sa_flags = kFNCSignalActionFlags;
  struct sigaction replaced[kFNCFatalSignalCount];
  for (int i = 0; i < kFNCFatalSignalCount; ++i) {
    int s = g_FNCFatalSignals[i];
    crashDebugLog("[Fennic][Debug] Assigning handler for signal %d", s);
    if (sigaction(s, &action, &replaced[i]) != 0) {
      crashLog("[Fennic][Error] sigaction (%s): %s", std::to_string(s), std::strerror(errno));
      for (int k = i - 1; k >= 0; --k) sigaction(g_FNCFatalSignals[k], &replaced[k], nullptr);
      crashDebugLog("[Fennic][Debug] Failed to install signal handlers.");
      g_FNCSignalHandlerInstalled = false;
      return false;
    }
    crashDebugLog("[Fennic][Debug] Install signal(%2d) handler(%p) replace previous handler(%p)", s,
                  reinterpret_cast<const void*>(FNCBSDSignalHandlerCallback),
                  (replaced[i].sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(replaced[i].sa_sigaction)
                                                      : reinterpret_cast<const void*>(replaced[i].sa_handler));
  }
  // Keep what was there before us: an action that is ours already (a re-install after another
  // library replaced only some of them) leaves its saved original in place.
  for (int i = 0; i < kFNCFatalSignalCount; ++i) {
    if (!gPreviousSaved || !isOurs(replaced[i])) g_FNCPreviousSignalHandlers[i] = replaced[i];
  }
  gPreviousSaved = true;
  crashDebugLog("[Fennic][Debug] Signal handlers installed.");
  return true;
}

void FNCCrashSignalHandler::checkHandler() {
  struct sigaction current {};
  if (sigaction(SIGABRT, nullptr, &current) == 0 && !isOurs(current)) {
    g_FNCSignalHandlerInstalled = false;
    installHandler();
  }
}

void FNCCrashSignalHandler::uninstallHandler() {
  crashDebugLog("[Fennic][Info] Uninstalling signal handlers.");
  if (!g_FNCSignalHandlerInstalled) {
    crashDebugLog("[Fennic][Debug] Signal handlers were already uninstalled.");
    return;
  }
  // Put back what we replaced, where we are still the handler.
  for (int i = 0; i < kFNCFatalSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(g_FNCFatalSignals[i], nullptr, &current) == 0 && isOurs(current)) {
      sigaction(g_FNCFatalSignals[i], &g_FNCPreviousSignalHandlers[i], nullptr);
    }
  }
  crashDebugLog("[Fennic][Debug] Signal handlers uninstalled.");
  g_FNCSignalHandlerInstalled = false;
}

void FNCBSDSignalHandlerForward(int signal, siginfo_t* info, void* context) {
  const struct sigaction* previous = FNCPreviousSignalHandlerForSignal(signal);
  if (!previous) return;
  bool withInfo = previous->sa_flags & SA_SIGINFO;
  const void* target = withInfo ? reinterpret_cast<const void*>(previous->sa_sigaction)
                                : reinterpret_cast<const void*>(previous->sa_handler);
  char buffer[128];
  raw::SafeWriter w;
  w.buffer = buffer;
  w.capacity = sizeof buffer;
  w.put("[Fennic] Forward signal(");
  w.putDec(signal);
  w.put(") to the previous handler: 0x");
  w.putHex(reinterpret_cast<uint64_t>(target));
  w.putChar('\n');
  raw::writeAll(2, buffer, w.used);
  if (withInfo) {
    if (previous->sa_sigaction && !isOurs(*previous)) previous->sa_sigaction(signal, info, context);
  } else if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
    if (isCrashDebugLogEnabled()) raw::writeStderr("[Fennic][Info] Forward the previous handler\n");
    previous->sa_handler(signal);
  }
}

void FNCBSDSignalHandlerCallback(int signal, siginfo_t* info, void* context) {
  // A fault of the unwinder's walk over a stack it could not read goes back to the walk.
  fnc_unwind_recover();
  int savedErrno = errno;
  safeLine("[Fennic] Fatal signal(", signal, ") raised.");
  if (!g_FNCSignalHandlerInstalled) {
    safeLine("[Fennic] Unhandle the signal(", signal, "),may be sencond crash or signal ");
    resetToDefaults();
    errno = savedErrno;
    return;
  }
  if (gSignalHandlerForward.exchange(true)) {
    // Another signal is being handled. When it is another thread's, this thread waits for good
    // (its registers stay available to the capture) instead of ending the process under it.
    int32_t self = raw::currentTid();
    int64_t deadline = raw::monotonicNanoseconds() + 200000000;
    while (fnc_raw_owner_tid() == 0 && raw::monotonicNanoseconds() < deadline) {
      struct timespec pause {
        0, 1000000
      };
      nanosleep(&pause, nullptr);
    }
    int32_t owner = fnc_raw_owner_tid();
    if (owner != 0 && owner != self) {
      safeLine("[Fennic] Fatal signal(", signal, ") during the capture of another thread: parked.");
      fnc_raw_park_forever(static_cast<const ucontext_t*>(context));
    }
    safeLine("[Fennic] Unhandle the signal(", signal, "),may be sencond crash or signal ");
    resetToDefaults();
    errno = savedErrno;
    return;
  }
  FNCCrashHandlerCallback(nullptr, signal, info, context);
  FNCBSDSignalHandlerForward(signal, info, context);
  // The incident ends the process with the signal's own status, whatever the handlers that were
  // put back would do with it.
  resetToDefaults();
  raise(signal);
  errno = savedErrno;
}

}  // namespace fennic
