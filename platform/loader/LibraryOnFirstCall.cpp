#include "platform/loader/LibraryOnFirstCall.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace platform::loader {
namespace {

[[noreturn]] void fail(const char* what, const char* file, const char* name, const char* why) {
  std::fprintf(stderr, "%s: %s %s, called for %s: %s\n", program_invocation_short_name, what, file, name,
               why ? why : "unknown error");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void* resolve(OnFirstCallLibrary& library, void** slot, const char* name) noexcept {
  std::call_once(library.once, [&] {
    // Never unloaded: the slots point into it.
    void* handle = ::dlopen(library.file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) fail("cannot load", library.file, name, ::dlerror());
    if (library.loaded) library.loaded(handle);
    library.handle = handle;  // published by call_once to every caller that waited for it
  });
  void* function = ::dlsym(library.handle, name);
  if (!function) fail("cannot find the function in", library.file, name, ::dlerror());
  // A slot holds its thunk or the function, and every thread that resolves it writes the same value.
  __atomic_store_n(slot, function, __ATOMIC_RELEASE);
  return function;
}

}  // namespace platform::loader
