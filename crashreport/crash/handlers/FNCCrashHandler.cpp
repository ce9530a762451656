/*
 * Switches the crash hooks on and off by bit mask, runs the hook for uncaught platform exceptions
 * and prepares the raw capture that the hook kinds share. The exception hook hands its exception
 * to the capture and then, at most once per process, to the handler it replaced. The raw capture
 * is set up by the first install that needs it, so that scene memory, folder descriptor and
 * watchdog thread exist before a crash. The folder and the dump signal must be chosen before that
 * install to have an effect.
 */
#include "crashreport/crash/handlers/FNCCrashHandler.h"

#include <sys/stat.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashLog.h"
#include "crashreport/rawdump/RawDump.h"
#include "crashreport/rawdump/SafeIO.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/exception/Exception.h"
#include "platform/fs/FileSystem.h"

namespace fennic {

// Kinds already in place count as installed, since their installHandler returns true. Bits with no
// kind are ignored: a mask of 63 gives at most 1 + 2 + 4 + 16 = 23.
unsigned long FNCCrashHandler::installHandlerWithCrashType(unsigned long mask) {
  crashDebugLog("[Fennic][Info] crashTypes = %lx", mask);
  unsigned long installed = 0;
  if ((mask & FNCCrashTypeNSException) && FNCCrashUncaughtExceptionHandler::sharedHandler().installHandler()) {
    installed |= FNCCrashTypeNSException;
  }
  if ((mask & FNCCrashTypeSignal) && FNCCrashSignalHandler::sharedHandler().installHandler()) {
    installed |= FNCCrashTypeSignal;
  }
  if ((mask & FNCCrashTypeUserException) && FNCCrashUserExceptionHandler::sharedHandler().installHandler()) {
    installed |= FNCCrashTypeUserException;
  }
  if ((mask & FNCCrashTypeCXXException) && FNCCrashCXXHandler::sharedHandler().installHandler()) {
    installed |= FNCCrashTypeCXXException;
  }
  return installed;
}

// Takes out the hooks only; the raw capture and its watchdog thread stay set up.
void FNCCrashHandler::uninstallHandlerByCrashType(unsigned long mask) {
  if (mask & FNCCrashTypeNSException) FNCCrashUncaughtExceptionHandler::sharedHandler().uninstallHandler();
  if (mask & FNCCrashTypeSignal) FNCCrashSignalHandler::sharedHandler().uninstallHandler();
  if (mask & FNCCrashTypeUserException) FNCCrashUserExceptionHandler::sharedHandler().uninstallHandler();
  if (mask & FNCCrashTypeCXXException) FNCCrashCXXHandler::sharedHandler().uninstallHandler();
}

// Meant for when both kinds are on: the checks look only at which handler is in place, and install
// ours if it is another.
void FNCCrashHandler::detectiveHandlerRunning() {
  FNCCrashUncaughtExceptionHandler::sharedHandler().checkHandler();
  FNCCrashSignalHandler::sharedHandler().checkHandler();
}

FNCCrashUserExceptionHandler& FNCCrashUserExceptionHandler::sharedHandler() {
  static FNCCrashUserExceptionHandler* h = new FNCCrashUserExceptionHandler;
  return *h;
}

// ---- uncaught platform exceptions ----

namespace {

std::atomic<bool> g_FNCUncaughtExceptionHandlerInstalled{false};
std::atomic<platform::UncaughtExceptionHandler> g_FNCPreviousUncaughtExceptionHandler{nullptr};
// Set just before the replaced handler is called and not cleared again, so a later or nested
// exception is neither captured nor forwarded.
std::atomic<bool> gUncaughtExceptionHandlerForward{false};

std::string handlerDescribeLines(const std::vector<std::string>& lines) {
  platform::Array a;
  for (const auto& l : lines) a.emplace_back(l);
  return platform::Value(std::move(a)).description();
}

}  // namespace

void FNCUncaughtExceptionHandlerCallback(const platform::Exception& exception) {
  crashLog("[Fennic][Error] Uncaugh Exception: %@", handlerDescribeLines(exception.callStackSymbols()));
  // The capture comes first because the replaced handler may end the process.
  if (g_FNCUncaughtExceptionHandlerInstalled && !gUncaughtExceptionHandlerForward) {
    FNCCrashHandlerCallback(&exception, -1, nullptr, nullptr);
  }
  platform::UncaughtExceptionHandler previous = g_FNCPreviousUncaughtExceptionHandler;
  if (previous && !gUncaughtExceptionHandlerForward.exchange(true)) {
    crashDebugLog("[Fennic][Info] Calling original uncaught exception handler.");
    previous(exception);
  }
}

FNCCrashUncaughtExceptionHandler& FNCCrashUncaughtExceptionHandler::sharedHandler() {
  static FNCCrashUncaughtExceptionHandler* h = new FNCCrashUncaughtExceptionHandler;
  return *h;
}

bool FNCCrashUncaughtExceptionHandler::isInstalled() const { return g_FNCUncaughtExceptionHandlerInstalled; }

bool FNCCrashUncaughtExceptionHandler::installHandler() {
  if (g_FNCUncaughtExceptionHandlerInstalled) return true;
  crashDebugLog("[Fennic][Info] install uncaugh exception");
  FNCInstallRawCrashCapture();
  g_FNCUncaughtExceptionHandlerInstalled = true;
  platform::UncaughtExceptionHandler current = platform::getUncaughtExceptionHandler();
  // Saving our own callback here would lose the original and make the forward call ourselves.
  if (current != FNCUncaughtExceptionHandlerCallback) g_FNCPreviousUncaughtExceptionHandler = current;
  platform::setUncaughtExceptionHandler(FNCUncaughtExceptionHandlerCallback);
  return true;
}

void FNCCrashUncaughtExceptionHandler::checkHandler() {
  if (platform::getUncaughtExceptionHandler() != FNCUncaughtExceptionHandlerCallback) {
    // Cleared so that installHandler does not return early; the handler that displaced ours
    // becomes the one to forward to.
    g_FNCUncaughtExceptionHandlerInstalled = false;
    installHandler();
  }
}

void FNCCrashUncaughtExceptionHandler::uninstallHandler() {
  if (!g_FNCUncaughtExceptionHandlerInstalled) return;
  platform::setUncaughtExceptionHandler(g_FNCPreviousUncaughtExceptionHandler);
  g_FNCUncaughtExceptionHandlerInstalled = false;
}

// ---- the first phase's set-up ----

namespace {

// Guards the folder, the dump signal and gRawInstalled; it is held for the whole set-up, so a
// second caller waits and then finds it done.
std::mutex gRawLock;
std::string gRawFolder;
int gDumpSignal = 0;
bool gRawInstalled = false;
// Zero until the watchdog thread has started; the installer sleeps on this same word as a futex.
std::atomic<int32_t> gWatchdogTid{0};

void* watchdogThread(void*) {
  gWatchdogTid = raw::currentTid();
  raw::futexWakeAll(reinterpret_cast<volatile uint32_t*>(&gWatchdogTid));
  return fnc_raw_watchdog_main(nullptr);
}

// The crash folder comes from the store, which made and checked every folder on its way (each the
// user's own, private to it); the last one is opened without following a link and checked again.
int openFolder(const std::string& folder) {
  if (folder.empty()) return -1;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && platform::fs::createDirectories(folder, 0700).ok())
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // Checked on the open descriptor, so the folder examined is the one used. Any group or other bit
  // refuses it: 0750 & 077 is 050, while 0700 gives 0.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
    crashLog("[Fennic][Error] The crash folder %s is refused: not a private folder of this user", folder);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void FNCSetRawDumpFolder(const std::string& folder) {
  std::lock_guard g(gRawLock);
  gRawFolder = folder;
}

void FNCSetDumpSignal(int signal) {
  std::lock_guard g(gRawLock);
  gDumpSignal = signal;
}

bool FNCInstallRawCrashCapture() {
  std::lock_guard g(gRawLock);
  if (gRawInstalled) return true;
  // Static, so the address given to fnc_raw_configure outlives this call; cleared because an
  // earlier failed attempt may have left values in it.
  static FNCRawDumpSetup setup;
  std::memset(&setup, 0, sizeof setup);
  // A fresh anonymous mapping reads as zeros. Failing here leaves gRawInstalled false, so the next
  // install tries again.
  void* scene = mmap(nullptr, sizeof(FNCRawScene), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (scene == MAP_FAILED) return false;
  static char writeBuffer[64 * 1024];
  setup.scene = static_cast<FNCRawScene*>(scene);
  setup.writeBuffer = writeBuffer;
  setup.writeBufferSize = sizeof writeBuffer;
  std::string folder = gRawFolder.empty() ? FNCDataManager::sharedManager().crashLogDirectoryPath() : gRawFolder;
  setup.folderFd = openFolder(folder);
  // Not fatal: the set-up goes on with a descriptor of -1.
  if (setup.folderFd < 0) crashLog("[Fennic][Error] The crash folder %s cannot be opened", folder);
  setup.loaderDebug = &_r_debug;
  setup.mainProgramHeaders = getauxval(AT_PHDR);
  setup.mainProgramHeaderCount = getauxval(AT_PHNUM);
  // Read without allocating, as the rest of this setup that the signal-time writer relies on.
  char exe[PATH_MAX] = {};
  // readlink adds no terminator; the zeroed array and the spare byte provide it. On failure the
  // path is empty.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  raw::copyCString(setup.mainProgramPath, sizeof setup.mainProgramPath, n > 0 ? exe : "");
  raw::copyCString(setup.identifier, sizeof setup.identifier, FNCCrashReport::sharedReport().identifier().c_str());
  setup.watchdogLimitNs = 5000000000;
  setup.threadAnswerLimitNs = 200000000;
  setup.threadBudgetNs = 1500000000;

  // The watchdog waits with every signal blocked, so that no signal meant for the process lands
  // on it.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the signals are blocked here just for the
  // creation, and the old mask returns at once even when creation fails.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t thread;
  int started = pthread_create(&thread, nullptr, watchdogThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started != 0) {
    munmap(scene, sizeof(FNCRawScene));
    return false;
  }
  pthread_detach(thread);
  while (gWatchdogTid == 0) raw::futexWait(reinterpret_cast<volatile uint32_t*>(&gWatchdogTid), 0, 10000000);
  while (!fnc_raw_watchdog_stack_recorded()) sched_yield();  // its first act, done in moments
  // Exactly 15 characters, the most Linux allows for a thread name; a longer one would be
  // rejected.
  pthread_setname_np(thread, "fennic.watchdog");
  setup.watchdogTid = gWatchdogTid;
  fnc_raw_configure(&setup);
  // SIGRTMIN is a run-time value, so the default is worked out here; 0 means no signal was chosen.
  fnc_park_install_handler(gDumpSignal ? gDumpSignal : SIGRTMIN + 5);
  fnc_mach_memcpy_prepare();
  FNCStartCrashSecondPhaseThread();
  // The stack walker loads code and allocates on its first use: do that now, not at a crash.
  void* warm[2];
  backtrace(warm, 2);
  gRawInstalled = true;
  return true;
}

}  // namespace fennic
