/*
 * Reports a C++ exception that nobody caught, then lets the process end. Installing puts a
 * terminate handler in front of the existing one and switches on the throw hook, whose per-thread
 * record supplies the stack of the throw. At terminate the handler works out a type name, message
 * and frames for the stored callback, which builds a platform exception and hands it to the
 * capture. One spin lock orders install, uninstall and terminate. Once the callback returns,
 * control goes to the saved terminate handler and, should that return, to abort.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashLog.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/throwhook/ThrowHook.h"
#include "platform/exception/Exception.h"

namespace fennic {

namespace {

std::atomic_flag _FNCCrashCXXExceptionHandlingLock = ATOMIC_FLAG_INIT;
// True while the flag above is taken. It lets the release run twice for one lock(): the second
// call finds false and leaves the flag alone.
std::atomic<bool> gLockHeld{false};
std::terminate_handler g_originalCxxTerminateHandler = nullptr;
std::atomic<FNCCXXExceptionCallback> _FNC_CXX_Handler{nullptr};
bool gTerminateInstalled = false;

constexpr size_t kMessageBuffer = 1000;
// The terminate handler's own stack when the thread has no throw record; valid until the
// callback has returned (the process ends afterwards).
void* gTerminateFrames[crashreport::kMaxThrowFrames];

// Spins until the flag is free. It is not recursive: a thread that calls it while holding the lock
// never gets out.
void lock() {
  while (_FNCCrashCXXExceptionHandlingLock.test_and_set(std::memory_order_acquire)) {
  }
  gLockHeld = true;
}

// The object that std::current_exception refers to, as the throw hook saw it thrown.
const void* thrownObject(const std::exception_ptr& p) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*), "the exception pointer holds the thrown object");
  const void* object = nullptr;
  // Copies the pointer out without touching the reference count, so the result is good only while
  // something else keeps the exception alive.
  std::memcpy(&object, &p, sizeof object);
  return object;
}

// The format must fit T as passed through varargs, so callers widen char, short and float first.
// Output is cut at 999 characters plus the terminator, which a huge long double printed with %f
// can reach.
template <class T>
void formatScalar(char* buffer, const char* format, T value) {
  std::snprintf(buffer, kMessageBuffer, format, value);
}

}  // namespace

void fnc_cxx_release_lock() {
  if (gLockHeld.exchange(false)) _FNCCrashCXXExceptionHandlingLock.clear(std::memory_order_release);
}

// Expects null-terminated text. Example: "aé" is the bytes 61 C3 A9; with limit 2, text[2] is A9,
// a continuation byte, so the cut moves back to 1, where C3 starts the sequence, and only "a" is
// kept.
size_t FNCUTF8PrefixLength(const char* text, size_t limit) {
  size_t n = std::strlen(text);
  if (n <= limit) return n;
  // Back up over continuation bytes (10xxxxxx) to the start of the sequence that does not fit.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void fnc_installCPPExceptionHandler(FNCCXXExceptionCallback callback) {
  crashDebugLog("[Fennic][Debug] Installing C++ exception handler.");
  lock();
  // The throw hook's state decides whether this is a first install; a call while it is on changes
  // neither the callback nor the terminate handler.
  if (!crashreport::isNativeExceptionCaptureInstalled()) {
    std::terminate_handler previous = std::set_terminate(FNCCPPExceptionTerminate);
    // A re-install after the process's own terminate handler was put back keeps the original.
    if (previous != FNCCPPExceptionTerminate) g_originalCxxTerminateHandler = previous;
    gTerminateInstalled = true;
    _FNC_CXX_Handler = callback;
    crashreport::installNativeExceptionCapture();
  } else {
    crashDebugLog("[Fennic][Debug] C++ exception handler already installed.");
  }
  fnc_cxx_release_lock();
}

void fnc_uninstallCPPExceptionHandler() {
  crashDebugLog("[Fennic][Debug] Uninstalling C++ exception handler.");
  lock();
  if (crashreport::isNativeExceptionCaptureInstalled()) {
    if (gTerminateInstalled) std::set_terminate(g_originalCxxTerminateHandler);
    gTerminateInstalled = false;
    _FNC_CXX_Handler = nullptr;
  } else {
    crashDebugLog("[Fennic][Debug] C++ exception handler already uninstalled.");
  }
  crashreport::uninstallNativeExceptionCapture();
  fnc_cxx_release_lock();
}

void FNCCPPExceptionTerminate() {
  crashDebugLog("[Fennic][Debug] Trapped c++ exception");
  FNCCrashUncaughtCXXExceptionInfo info{};
  // Holds a reference for the rest of the function, so text from what() stays usable after the
  // catch block that fetched it. Null when terminate was called with no exception being handled:
  // nothing is reported then and only the saved handler runs.
  std::exception_ptr current = std::current_exception();
  lock();
  if (current) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = 0;
    // The demangled name is a malloc buffer that both ways out must free; if demangling fails, the
    // mangled name is used.
    char* demangled = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
    const char* typeName = demangled ? demangled : (type ? type->name() : nullptr);
    // The frames of the throw that made this exception: the thread's last recorded throw, when it
    // threw this very object. A record of another throw (a rethrow, an exception carried over from
    // another thread, one thrown while capture was off) would show the wrong stack: none then.
    const crashreport::ThrowRecord* record = crashreport::currentThreadThrowRecord();
    if (record && record->thrownObject == thrownObject(current)) {
      // Drops the innermost entry: 5 recorded frames give 4, and 1 or 0 give none.
      info.frames = reinterpret_cast<const uintptr_t*>(record->frames + 1);
      info.frameCount = record->frameCount > 1 ? record->frameCount - 1 : 0;
    } else if (!record) {
      int n = backtrace(gTerminateFrames, crashreport::kMaxThrowFrames);
      info.frames = reinterpret_cast<const uintptr_t*>(gTerminateFrames + 1);
      info.frameCount = n > 1 ? n - 1 : 0;
    }
    info.exception = thrownObject(current);
    static char message[kMessageBuffer];
    message[0] = 0;
    bool report = true;
    info.name = typeName;
    // Rethrowing lets the catch clauses find the type. Scalars match only their exact type, with
    // no promotion, hence one clause for each; a type with no clause keeps its type name and a
    // null message.
    try {
      std::rethrow_exception(current);
    } catch (const platform::Exception&) {
      // Platform exceptions are not described here: they skip the callback and go to the saved
      // handler.
      report = false;
    } catch (const std::exception& e) {
      info.message = e.what();
    } catch (const std::exception* e) {
      info.message = e ? e->what() : nullptr;
    } catch (char v) {
      formatScalar(message, "%d", static_cast<int>(v)), info.message = message, info.name = "char";
    } catch (short v) {
      formatScalar(message, "%d", static_cast<int>(v)), info.message = message, info.name = "short";
    } catch (int v) {
      formatScalar(message, "%d", v), info.message = message, info.name = "int";
    } catch (long v) {
      formatScalar(message, "%ld", v), info.message = message, info.name = "long";
    } catch (long long v) {
      formatScalar(message, "%lld", v), info.message = message, info.name = "long long";
    } catch (unsigned char v) {
      formatScalar(message, "%u", static_cast<unsigned>(v)), info.message = message, info.name = "unsigned char";
    } catch (unsigned short v) {
      formatScalar(message, "%u", static_cast<unsigned>(v)), info.message = message, info.name = "unsigned short";
    } catch (unsigned int v) {
      formatScalar(message, "%u", v), info.message = message, info.name = "unsigned int";
    } catch (unsigned long v) {
      formatScalar(message, "%lu", v), info.message = message, info.name = "unsigned long";
    } catch (unsigned long long v) {
      formatScalar(message, "%llu", v), info.message = message, info.name = "unsigned long long";
    } catch (float v) {
      formatScalar(message, "%f", static_cast<double>(v)), info.message = message, info.name = "float";
    } catch (double v) {
      formatScalar(message, "%f", v), info.message = message, info.name = "double";
    } catch (long double v) {
      formatScalar(message, "%Lf", v), info.message = message, info.name = "long double";
    } catch (char* v) {
      // The limit of 999 leaves room for the terminator; a null pointer gives an empty message.
      size_t n = v ? FNCUTF8PrefixLength(v, kMessageBuffer - 1) : 0;
      if (v) std::memcpy(message, v, n);
      message[n] = 0;
      info.message = message;
      info.name = "char*";
    } catch (...) {
    }
    if (!report) {
      fnc_cxx_release_lock();
      std::free(demangled);
      crashDebugLog(
          "[Fennic][Debug] Objective-C exception. Pass it on to Foundation calling g_originalCxxTerminateHandler");
      if (g_originalCxxTerminateHandler) g_originalCxxTerminateHandler();
      std::abort();
    }
    if (FNCCXXExceptionCallback callback = _FNC_CXX_Handler.load()) {
      // Rethrown once more so that std::current_exception still finds it inside the callback.
      try {
        std::rethrow_exception(current);
      } catch (...) {
        callback(&info);  // while the exception is caught
      }
    }
    // Freed only now, since info.name may point into this buffer.
    std::free(demangled);
  }
  // Needed when no callback ran; after fnc_cxx_exception_handler the lock has already been given
  // up.
  fnc_cxx_release_lock();
  crashDebugLog("[Fennic][Debug] calling g_originalCxxTerminateHandler");
  if (g_originalCxxTerminateHandler) g_originalCxxTerminateHandler();
  std::abort();
}

void fnc_cxx_exception_handler(const FNCCrashUncaughtCXXExceptionInfo* info) {
  platform::Array addresses;
  std::vector<uint64_t> values;
  for (int i = 0; i < info->frameCount; ++i) {
    values.push_back(info->frames[i]);
    addresses.emplace_back(static_cast<uint64_t>(info->frames[i]));
  }
  platform::Array symbols;
  for (auto& line : platform::callStackSymbols(values)) symbols.emplace_back(std::move(line));
  platform::Dictionary userInfo;
  userInfo.set(UncaughtExceptionCallStackReturnAddress, platform::Value(std::move(addresses)));
  userInfo.set(UncaughtExceptionCallStackSymbol, platform::Value(std::move(symbols)));
  platform::Exception exception(info->name ? info->name : "", info->message ? info->message : "",
                                platform::Value(std::move(userInfo)));
  crashDebugLog("[Fennic][Debug] fnc_cxx_exception_handler %@ %@ %@", exception.name(), exception.reason(),
                exception.userInfo());
  // Released before the capture: a terminate on this thread during it would otherwise spin in
  // lock() forever.
  fnc_cxx_release_lock();
  FNCCrashHandlerCallback(&exception, -1, nullptr, nullptr);
}

FNCCrashCXXHandler& FNCCrashCXXHandler::sharedHandler() {
  // Never deleted, so it stays usable while static destructors run at exit.
  static FNCCrashCXXHandler* h = new FNCCrashCXXHandler;
  return *h;
}

bool FNCCrashCXXHandler::installHandler() {
  FNCInstallRawCrashCapture();
  fnc_installCPPExceptionHandler(fnc_cxx_exception_handler);
  return true;
}

void FNCCrashCXXHandler::uninstallHandler() { fnc_uninstallCPPExceptionHandler(); }

}  // namespace fennic
