#include "platform/exception/Exception.h"

#include <execinfo.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exception/ImageSymbols.h"

namespace platform {

namespace {

std::atomic<UncaughtExceptionHandler> gHandler{nullptr};
std::terminate_handler gPreviousTerminate = nullptr;

// The object runtime's own terminate behaviour: an Exception that nobody caught goes to the
// uncaught-exception handler; anything else to the terminate handler that was there before.
[[noreturn]] void baseTerminate() {
  escapeIfPlatformException();
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

// Installed when the program starts, before any handler of a crash reporter, which then finds it
// as the terminate handler to chain to.
[[maybe_unused]] const bool gBaseTerminateInstalled = [] {
  gPreviousTerminate = std::set_terminate(baseTerminate);
  return true;
}();

const char* baseName(const char* path) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : path;
}

}  // namespace

Exception::Exception(std::string name, std::string reason, Value userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}

std::vector<std::string> Exception::callStackSymbols() const { return platform::callStackSymbols(callStack_); }

void Exception::raise() const {
  void* frames[128];
  int n = backtrace(frames, 128);
  Exception copy = *this;
  copy.callStack_.clear();
  for (int i = 1; i < n; ++i) copy.callStack_.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  throw copy;
}

bool isPlatformExceptionType(const std::type_info* thrownType) {
  if (!thrownType) return false;
  if (*thrownType == typeid(Exception)) return true;
  // A catch clause of Exception would take the object: the type derives from it publicly. The
  // adjusted pointer is not used, so any object address serves.
  void* object = &object;
  return typeid(Exception).__do_catch(thrownType, &object, 1);
}

std::vector<std::string> callStackSymbols(const std::vector<uint64_t>& addresses) {
  std::vector<std::string> lines;
  lines.reserve(addresses.size());
  char line[1024];
  for (size_t i = 0; i < addresses.size(); ++i) {
    uint64_t a = addresses[i];
    // Each address is a return address, which after a call that does not return lies past the end
    // of the calling function: it is looked up at its call, one byte earlier.
    AddressSymbol s;
    bool found = a > 1 && symbolOfAddress(a - 1, s);
    const char* image = found && s.imagePath && *s.imagePath ? baseName(s.imagePath) : "???";
    if (found && s.symbolName) {
      std::snprintf(line, sizeof line, "%-4zu%-35s 0x%016" PRIx64 " %s + %" PRIu64, i, image, a, s.symbolName,
                    a - s.symbolAddress);
    } else if (found && s.imageBase) {
      std::snprintf(line, sizeof line, "%-4zu%-35s 0x%016" PRIx64 " 0x%" PRIx64 " + %" PRIu64, i, image, a,
                    s.imageBase, a - s.imageBase);
    } else {
      std::snprintf(line, sizeof line, "%-4zu%-35s 0x%016" PRIx64 " 0x%" PRIx64 " + 0", i, image, a, a);
    }
    lines.emplace_back(line);
  }
  return lines;
}

UncaughtExceptionHandler getUncaughtExceptionHandler() { return gHandler.load(std::memory_order_acquire); }

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
  gHandler.store(handler, std::memory_order_release);
}

void exceptionEscaped(const Exception& exception) {
  std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n", exception.name().c_str(),
               exception.reason().c_str());
  if (UncaughtExceptionHandler h = getUncaughtExceptionHandler()) h(exception);
  std::abort();
}

void escapeIfPlatformException() noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const Exception& e) {
    exceptionEscaped(e);
  } catch (...) {
  }
}

}  // namespace platform
