// The crash hooks, installed process-wide by kind:
//   1  uncaught platform exceptions (FNCCrashUncaughtExceptionHandler)
//   2  fatal signals                (FNCCrashSignalHandler)
//   4  user exceptions              (FNCCrashUserExceptionHandler; no hook)
//   16 C++ exceptions that reach the terminate handler (FNCCrashCXXHandler)
// Each hook hands its incident to the capture (FNCCrashHandlerCallback) and then passes it on to
// the handler that was in place before, so the system's own handling still runs.
//
// What the signal kind keeps: the actions it replaced (restored on uninstall; a re-install after
// another library replaced one of them keeps the originals of the others), an alternate signal
// stack of 128 KiB with a guard page below it on the installing thread and on every thread the
// platform starts afterwards, and the first phase of the capture (RawDump.h), set up on the first
// install.
//
// Thread-safety: install, uninstall and check run on the crash module's thread (one at a time);
// the hooks run on the thread of the incident.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

namespace platform {
class Exception;
}

namespace fennic {

enum FNCCrashType : unsigned long {
  FNCCrashTypeNSException = 1,
  FNCCrashTypeSignal = 2,
  FNCCrashTypeUserException = 4,
  FNCCrashTypeCXXException = 16,
  FNCCrashTypeAll = 23,
  FNCCrashTypeEverything = 63,
};

class FNCCrashHandler {
 public:
  virtual ~FNCCrashHandler() = default;
  // The kinds of the mask, in the order 1, 2, 4, 16; returns the mask of those now installed.
  static unsigned long installHandlerWithCrashType(unsigned long mask);
  static void uninstallHandlerByCrashType(unsigned long mask);
  // Re-installs the uncaught-exception kind, then the signal kind, where another handler
  // replaced them.
  static void detectiveHandlerRunning();

  virtual bool installHandler() { return false; }
  virtual void uninstallHandler() {}
};

class FNCCrashUncaughtExceptionHandler : public FNCCrashHandler {
 public:
  static FNCCrashUncaughtExceptionHandler& sharedHandler();
  bool installHandler() override;
  void uninstallHandler() override;
  void checkHandler();
  bool isInstalled() const;
};

class FNCCrashSignalHandler : public FNCCrashHandler {
 public:
  static FNCCrashSignalHandler& sharedHandler();
  bool installHandler() override;
  void uninstallHandler() override;
  void checkHandler();
  bool isInstalled() const;
};

class FNCCrashUserExceptionHandler : public FNCCrashHandler {
 public:
  static FNCCrashUserExceptionHandler& sharedHandler();
  bool installHandler() override { return true; }
  void uninstallHandler() override {}
};

class FNCCrashCXXHandler : public FNCCrashHandler {
 public:
  static FNCCrashCXXHandler& sharedHandler();
  bool installHandler() override;
  void uninstallHandler() override;
};

// ---- the signal kind ----
inline constexpr int kFNCFatalSignalCount = 6;
// SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, in this order.
extern const int g_FNCFatalSignals[kFNCFatalSignalCount];
// SA_SIGINFO | SA_ONSTACK.
inline constexpr int kFNCSignalActionFlags = SA_SIGINFO | SA_ONSTACK;
inline constexpr size_t kFNCSignalStackSize = 0x20000;

void FNCBSDSignalHandlerCallback(int signal, siginfo_t* info, void* context);
void FNCBSDSignalHandlerForward(int signal, siginfo_t* info, void* context);
// The saved action of one of the six signals, or null.
const struct sigaction* FNCPreviousSignalHandlerForSignal(int signal);

// Gives the calling thread an alternate signal stack of kFNCSignalStackSize bytes above a guard
// page, unless it has one at least as large; it is released when the thread ends (the process's
// first one stays). Installed as the start hook of the platform's threads.
void FNCInstallThreadSignalStack();

// The folder of the raw dump and the dump signal; the defaults are the store's crash folder and
// SIGRTMIN + 5. Takes effect at the first install of the signal kind.
void FNCSetRawDumpFolder(const std::string& folder);
void FNCSetDumpSignal(int signal);
// Prepares the first phase of the capture (once): the scene storage, the watchdog thread, the
// folder, the dump signal. False when the storage or the watchdog cannot be had.
bool FNCInstallRawCrashCapture();

// ---- the uncaught-exception kind ----
void FNCUncaughtExceptionHandlerCallback(const platform::Exception& exception);

// ---- the C++ kind ----
struct FNCCrashUncaughtCXXExceptionInfo {
  const void* exception;   // the current exception
  const char* name;        // demangled type name, may be null
  const char* message;     // may be null
  int32_t frameCount;
  const uintptr_t* frames;
};
using FNCCXXExceptionCallback = void (*)(const FNCCrashUncaughtCXXExceptionInfo* info);

void fnc_installCPPExceptionHandler(FNCCXXExceptionCallback callback);
void fnc_uninstallCPPExceptionHandler();
[[noreturn]] void FNCCPPExceptionTerminate();
// Turns the record into a platform exception and hands it to the capture.
void fnc_cxx_exception_handler(const FNCCrashUncaughtCXXExceptionInfo* info);
// The lock over install, uninstall and the terminate handler (the callback releases it).
void fnc_cxx_release_lock();

// Keys of the exception that the C++ callback builds.
inline constexpr const char* UncaughtExceptionCallStackReturnAddress = "kUncaughtExceptionCallStackReturnAddress";
inline constexpr const char* UncaughtExceptionCallStackSymbol = "kUncaughtExceptionCallStackSymbol";

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
size_t FNCUTF8PrefixLength(const char* text, size_t limit);

}  // namespace fennic
