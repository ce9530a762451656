/*
 * Reads the state of the running process: registers and call stacks of threads, the loaded images,
 * symbols for addresses, and names for signals and their codes. Another thread must be suspended
 * first, then read, then resumed; suspending captures its registers and frames into shared
 * variables and holds a lock until the resume, so one thread at a time can be in that state. The
 * calling thread needs no suspend and is read on the spot. The image functions walk the loader's
 * list anew on each call, so an index holds only while no library is loaded or unloaded.
 */
#include "crashreport/inspect/FNCMachInspect.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "crashreport/rawdump/LoaderImages.h"
#include "crashreport/rawdump/RawDump.h"
#include "crashreport/rawdump/SafeIO.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "crashreport/rawdump/Unwind.h"
#include "platform/exception/ImageSymbols.h"
#include "platform/proc/self/SelfExecutable.h"

namespace {

// The registers of the thread parked by fnc_mach_thread_suspend.
std::mutex gSuspendLock;
// 0 while no thread is suspended. It is written under gSuspendLock and says whose registers and
// frames the variables below hold; those are not cleared on resume, so readers compare this id
// first.
fnc_thread_t gSuspended = 0;
fnc_mcontext64 gSuspendedContext;
uint64_t gSuspendedFrames[kFNCFrameCapacity];
int32_t gSuspendedFrameCount = 0;

// The string is static because callers keep the bare pointer. It is empty when the path cannot be
// found.
const char* executablePath() {
  static const std::string path = platform::proc::selfExecutable().value_or(std::string());
  return path.c_str();
}

// Worked out once and kept; 0 when the main program's headers cannot be described.
uint64_t mainProgramBase() {
  static const uint64_t base = [] {
    uint64_t found = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          FNCRawImage image{};
          if (fnc_raw_describe_image(info->dlpi_addr, reinterpret_cast<uint64_t>(info->dlpi_phdr), info->dlpi_phnum,
                                     &image)) {
            *static_cast<uint64_t*>(data) = image.base;
          }
          return 1;  // the first entry is the main program
        },
        &found);
    return found;
  }();
  return base;
}

const char* afterLastSlash(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : nullptr;
}

}  // namespace

fnc_thread_t fnc_mach_thread_self() { return fennic::raw::currentTid(); }

bool fnc_mach_thread_name(fnc_thread_t thread, char* buffer, size_t size) {
  return fnc_read_thread_name(thread, buffer, size);
}

// For another thread, true means that gSuspendLock is held, so it must be followed by a resume on
// the same calling thread, and no second thread may be suspended in between. False leaves nothing
// held. The calling thread itself is reported as suspended without being stopped, since it could
// never resume itself.
bool fnc_mach_thread_suspend(fnc_thread_t thread, int64_t timeoutNs) {
  if (thread == fnc_mach_thread_self()) return true;
  gSuspendLock.lock();
  if (!fnc_park_acquire(timeoutNs, false)) {
    gSuspendLock.unlock();
    return false;
  }
  // Registers and frames are captured while parking. If that fails, the two earlier steps are
  // undone in reverse order.
  if (!fnc_park_thread(thread, timeoutNs, &gSuspendedContext, gSuspendedFrames, &gSuspendedFrameCount)) {
    fnc_park_relinquish();
    gSuspendLock.unlock();
    return false;
  }
  gSuspended = thread;
  return true;  // the lock is held until the thread is resumed
}

void fnc_mach_thread_resume(fnc_thread_t thread) {
  // A call that does not match the suspended thread must not unlock a mutex it has no claim to.
  // The test for 0 is needed because gSuspended is 0 when nothing is suspended, and the ids would
  // then compare equal.
  if (thread == fnc_mach_thread_self() || thread != gSuspended || thread == 0) return;
  // The id is cleared before the lock is given up, so the next caller to suspend finds 0.
  fnc_park_release(thread);
  gSuspended = 0;
  fnc_park_relinquish();
  gSuspendLock.unlock();
}

bool fnc_mach_thread_get_state(fnc_thread_t thread, fnc_mcontext64* ctx) {
  if (!ctx) return false;
  // The registers are those of this function at the getcontext() call, so the stack pointer lies
  // in this frame and not in the caller's.
  if (thread == fnc_mach_thread_self()) {
    ucontext_t uc;
    if (getcontext(&uc) != 0) return false;
    return fnc_mach_context_from_ucontext(&uc, ctx) != nullptr;
  }
  // Both the id kept here and the one held by the parking code must agree; otherwise the saved
  // registers could describe a thread that is running again. The output is left untouched on
  // failure.
  if (thread == 0 || thread != gSuspended || fnc_park_parked_tid() != thread) return false;
  *ctx = gSuspendedContext;
  return true;
}

bool fnc_mach_thread_state(fnc_thread_t thread, fnc_mcontext64* ctx) { return fnc_mach_thread_get_state(thread, ctx); }

// Copies only the exception part. The full state goes to a local first, so the caller's other
// registers keep their values.
bool fnc_mach_exception_state(fnc_thread_t thread, fnc_mcontext64* ctx) {
  fnc_mcontext64 both;
  if (!ctx || !fnc_mach_thread_get_state(thread, &both)) return false;
  ctx->es = both.es;
  return true;
}

// Returns the number of frames written, 0 on failure. Both branches prefer frames from the
// unwinder and treat fewer than two as a failed unwind; they then fall through to a backtrace made
// from the registers in ctx.
int fnc_mach_thread_frames(fnc_thread_t thread, uint64_t* buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  fnc_mcontext64 ctx;
  if (thread == fnc_mach_thread_self()) {
    ucontext_t uc;
    if (getcontext(&uc) != 0 || !fnc_mach_context_from_ucontext(&uc, &ctx)) return 0;
    int n = fnc_unwind_frames(nullptr, ctx.ss.rsp, buffer, capacity);
    if (n >= 2) return n;
  } else {
    if (!fnc_mach_thread_get_state(thread, &ctx)) return 0;
    if (gSuspendedFrameCount >= 2) {
      // Cut to the caller's room: with 10 frames captured and a capacity of 4, the first 4 are
      // copied.
      int n = gSuspendedFrameCount < capacity ? gSuspendedFrameCount : capacity;
      for (int i = 0; i < n; ++i) buffer[i] = gSuspendedFrames[i];
      return n;
    }
  }
  // Goes in as the room in the buffer and comes back as the number of frames.
  int count = capacity;
  return fnc_mach_thread_backtrace(&ctx, buffer, &count) ? count : 0;
}

fnc_mcontext_t fnc_mach_machine_context(fnc_thread_t thread, fnc_mcontext_t buffer) {
  if (!buffer) return nullptr;
  // One read gives both states here; the calling thread's comes from this very frame.
  return fnc_mach_thread_get_state(thread, buffer) ? buffer : nullptr;
}

// Both arrays need count entries. Each record is reset before the lookup, so an address without a
// symbol has found at 0 and null names. Paths are pointers, not copies.
void fnc_mach_backtrace_symbolicate(const uint64_t* addresses, fnc_symbolicate_record* records, int count) {
  if (!addresses || !records) return;
  // 0 when unknown; the comparison below rules that out, so that an image based at 0 is not taken
  // for the main program.
  uint64_t mainBase = mainProgramBase();
  for (int i = 0; i < count; ++i) {
    fnc_symbolicate_record& r = records[i];
    r = fnc_symbolicate_record{nullptr, 0, nullptr, 0, 0};
    platform::AddressSymbol s;
    if (!platform::symbolOfAddress(addresses[i], s)) continue;
    r.found = 1;
    r.imageBase = s.imageBase;
    // The loader names the main program as it was started (argv[0]); its table names it by file.
    r.imagePath = r.imageBase == mainBase && mainBase != 0 ? executablePath() : s.imagePath;
    r.symbolName = s.symbolName;
    r.symbolAddress = s.symbolAddress;
  }
}

int fnc_mach_image_count() {
  int count = 0;
  // The comma expression counts the image and then yields 0, which tells the loader to go on.
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* data) { return ++*static_cast<int*>(data), 0; }, &count);
  return count;
}

// Counts down along the loader's order: index 2 passes two images and stops at the third. A
// negative index or one past the end gives null. The result points at the image's own program
// headers and is good only while it stays loaded.
const void* fnc_mach_load_command_pointer(int index) {
  struct Find {
    int index;
    const void* headers;
  } find{index, nullptr};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Find*>(data);
        if (f->index-- == 0) {
          f->headers = info->dlpi_phdr;
          return 1;
        }
        return 0;
      },
      &find);
  return find.headers;
}

// Writes two lower-case hex digits per byte, high half first, so 0xA7 becomes "a7". A pair is
// written only if the terminator still fits: size 5 takes two bytes, size 4 only one. With size 0
// not even the terminator is written.
void fnc_mach_binary_image_uuid(const uint8_t* buildId, size_t length, char* buffer, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  if (size == 0) return;
  size_t n = 0;
  for (size_t i = 0; i < length && n + 2 < size; ++i) {
    buffer[n++] = kDigits[buildId[i] >> 4];
    buffer[n++] = kDigits[buildId[i] & 15];
  }
  buffer[n] = 0;
}

const char* fnc_mach_binary_image_arch(uint32_t machine) {
  switch (machine) {
    case EM_386: return "i386";
    case EM_ARM: return "arm-unknown";
    case EM_PPC: return "powerpc";
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "arm64";
    default: return "unknown";
  }
}

// Returns 5 when the loader lists no image and 0 otherwise, also for a null table. The written
// count is zeroed first, so it is valid on each path. Images beyond count are left out.
int fnc_mach_load_binary_image(fnc_binary_image* table, int count, int* written) {
  if (written) *written = 0;
  if (fnc_mach_image_count() == 0) return 5;
  if (!table || count <= 0) return 0;
  struct Fill {
    fnc_binary_image* table;
    int count;
    int written;
    int index;
  } fill{table, count, 0, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Fill*>(data);
        // Counts images, including those skipped below, while written counts table rows; index 0
        // therefore always means the main program, and a row number can differ from the image
        // index.
        int index = f->index++;
        if (f->written >= f->count) return 1;
        FNCRawImage image{};
        if (!info->dlpi_phdr ||
            !fnc_raw_describe_image(info->dlpi_addr, reinterpret_cast<uint64_t>(info->dlpi_phdr), info->dlpi_phnum,
                                    &image)) {
          return 0;  // no headers: no entry
        }
        fnc_binary_image& e = f->table[f->written++];
        // The loader may give the main program an empty name, so its path is filled in. Other
        // images without a name keep an empty path.
        const char* path = index == 0 && (!info->dlpi_name || !*info->dlpi_name) ? executablePath()
                                                                                  : (info->dlpi_name ? info->dlpi_name : "");
        fennic::raw::copyCString(e.path, sizeof e.path, path);
        const char* name = afterLastSlash(path);
        fennic::raw::copyCString(e.name, sizeof e.name, name ? name : "???");
        e.base = image.base;
        e.size = image.size;
        fnc_mach_binary_image_uuid(image.buildId, image.buildIdLength, e.uuid, sizeof e.uuid);
        // A machine value of 0 leaves the text empty instead of "unknown".
        fennic::raw::copyCString(e.arch, sizeof e.arch, image.machine ? fnc_mach_binary_image_arch(image.machine) : "");
        return 0;
      },
      &fill);
  if (written) *written = fill.written;
  return 0;
}

const char* fnc_mach_bsdsignal_name(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    default: return "Unknown";
  }
}

// The signal picks the table because codes repeat between signals: on Linux 1 is ILL_ILLOPC for
// SIGILL but SEGV_MAPERR for SIGSEGV. An unlisted code, or a signal without a table such as
// SIGABRT, gives an empty string and never null.
const char* fnc_mach_bsdsignal_code_name(int signal, int code) {
  struct Name {
    int code;
    const char* name;
  };
  static const Name kIll[] = {{0, "ILL_NOOP"},   {ILL_ILLOPC, "ILL_ILLOPC"}, {ILL_ILLTRP, "ILL_ILLTRP"},
                              {ILL_PRVOPC, "ILL_PRVOPC"}, {ILL_ILLOPN, "ILL_ILLOPN"}, {ILL_ILLADR, "ILL_ILLADR"},
                              {ILL_PRVREG, "ILL_PRVREG"}, {ILL_COPROC, "ILL_COPROC"}, {ILL_BADSTK, "ILL_BADSTK"}};
  static const Name kTrap[] = {{TRAP_BRKPT, "TRAP_BRKPT"}, {TRAP_TRACE, "TRAP_TRACE"}};
  static const Name kFpe[] = {{0, "FPE_NOOP"},   {FPE_FLTDIV, "FPE_FLTDIV"}, {FPE_FLTOVF, "FPE_FLTOVF"},
                              {FPE_FLTUND, "FPE_FLTUND"}, {FPE_FLTRES, "FPE_FLTRES"}, {FPE_FLTINV, "FPE_FLTINV"},
                              {FPE_FLTSUB, "FPE_FLTSUB"}, {FPE_INTDIV, "FPE_INTDIV"}, {FPE_INTOVF, "FPE_INTOVF"}};
  static const Name kBus[] = {{0, "BUS_NOOP"}, {BUS_ADRALN, "BUS_ADRALN"}, {BUS_ADRERR, "BUS_ADRERR"},
                              {BUS_OBJERR, "BUS_OBJERR"}};
  static const Name kSegv[] = {{0, "SEGV_NOOP"}, {SEGV_MAPERR, "SEGV_MAPERR"}, {SEGV_ACCERR, "SEGV_ACCERR"}};
  auto find = [code](const Name* names, size_t n) -> const char* {
    for (size_t i = 0; i < n; ++i) {
      if (names[i].code == code) return names[i].name;
    }
    return "";
  };
  switch (signal) {
    case SIGILL: return find(kIll, std::size(kIll));
    case SIGTRAP: return find(kTrap, std::size(kTrap));
    case SIGFPE: return find(kFpe, std::size(kFpe));
    case SIGBUS: return find(kBus, std::size(kBus));
    case SIGSEGV: return find(kSegv, std::size(kSegv));
    default: return "";
  }
}
