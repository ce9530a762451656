// This file defines the runtime's throw entry and must not throw itself. It declares the entry
// with the signature the compiler uses implicitly (void* for the type information), so it does
// not include <cxxabi.h>.
#include "crashreport/throwhook/ThrowHook.h"

#include "platform/exception/Exception.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* tinfo, void (*destructor)(void*));

namespace crashreport {

namespace {

using RealThrow = void (*)(void*, void*, void (*)(void*));

std::atomic<bool> gInstalled{false};
std::atomic<bool> gDebug{false};

void debugLine(const char* text) {
  if (gDebug.load(std::memory_order_relaxed)) std::fprintf(stderr, "[Fennic][Debug] %s\n", text);
}
std::atomic<const char*> gObjectExceptionName{kDefaultObjectExceptionTypeName};

RealThrow realThrow() {
  static const RealThrow real = reinterpret_cast<RealThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

struct RecordDeleter {
  void operator()(ThrowRecord* r) const { std::free(r); }
};
thread_local std::unique_ptr<ThrowRecord, RecordDeleter> tRecord;

bool isObjectException(const std::type_info* type) {
  if (platform::isPlatformExceptionType(type)) return true;
  const char* marker = gObjectExceptionName.load(std::memory_order_acquire);
  if (!marker || !type) return false;
  const char* name = type->name();
  if (*name == '*') ++name;  // local types carry a leading '*'
  return std::strcmp(name, marker) == 0;
}

void record(void* thrown, const std::type_info* type) {
  debugLine("1");
  if (!tRecord) {
    debugLine("2");
    // Allocated on the thread's first recorded throw; nothing is recorded if memory is short.
    auto* r = static_cast<ThrowRecord*>(std::calloc(1, sizeof(ThrowRecord)));
    if (!r) return;
    tRecord.reset(r);
  }
  ThrowRecord* r = tRecord.get();
  r->thrownObject = thrown;
  r->type = type;
  r->frameCount = backtrace(r->frames, kMaxThrowFrames);
}

}  // namespace

void installNativeExceptionCapture() {
  void* warm[1];
  backtrace(warm, 1);
  realThrow();
  gInstalled.store(true, std::memory_order_release);
}

void uninstallNativeExceptionCapture() { gInstalled.store(false, std::memory_order_release); }

bool isNativeExceptionCaptureInstalled() { return gInstalled.load(std::memory_order_acquire); }

void setObjectExceptionType(const std::type_info* type) {
  // The names of type_info objects live as long as the program.
  const char* name = type ? type->name() : nullptr;
  if (name && *name == '*') ++name;
  gObjectExceptionName.store(name, std::memory_order_release);
}

void useDefaultObjectExceptionType() {
  gObjectExceptionName.store(kDefaultObjectExceptionTypeName, std::memory_order_release);
}

void setThrowHookDebugLogEnabled(bool on) { gDebug.store(on, std::memory_order_relaxed); }

const ThrowRecord* currentThreadThrowRecord() { return tRecord.get(); }

}  // namespace crashreport

extern "C" void __cxa_throw(void* thrown, void* tinfo, void (*destructor)(void*)) {
  using namespace crashreport;
  debugLine("__cxa_throw");
  RealThrow real = realThrow();
  if (!real) std::abort();
  const auto* type = static_cast<const std::type_info*>(tinfo);
  if (gInstalled.load(std::memory_order_acquire) && !isObjectException(type)) record(thrown, type);
  debugLine("__original__cxa_throw");
  real(thrown, tinfo, destructor);
  std::abort();  // the runtime's entry does not return
}
