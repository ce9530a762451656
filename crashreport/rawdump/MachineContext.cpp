#include "crashreport/rawdump/MachineContext.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "crashreport/rawdump/SafeIO.h"

namespace {

struct FrameRecord {
  uint64_t previous;  // the caller's saved frame pointer
  uint64_t returnAddress;
};

bool readRecord(uint64_t at, FrameRecord* out) {
  return at != 0 && fnc_mach_memcpy(reinterpret_cast<const void*>(at), out, sizeof *out) == 0;
}

}  // namespace

fnc_mcontext_t fnc_mach_context_from_ucontext(const ucontext_t* uc, fnc_mcontext_t ctx) {
  if (!uc || !ctx) return nullptr;
  const greg_t* g = uc->uc_mcontext.gregs;
  auto u = [](greg_t v) { return static_cast<uint64_t>(v); };
  ctx->es.trapno = static_cast<uint16_t>(g[REG_TRAPNO]);
  ctx->es.cpu = 0;
  ctx->es.err = static_cast<uint32_t>(g[REG_ERR]);
  ctx->es.faultvaddr = u(g[REG_CR2]);
  fnc_thread_state64& s = ctx->ss;
  s.rax = u(g[REG_RAX]);
  s.rbx = u(g[REG_RBX]);
  s.rcx = u(g[REG_RCX]);
  s.rdx = u(g[REG_RDX]);
  s.rdi = u(g[REG_RDI]);
  s.rsi = u(g[REG_RSI]);
  s.rbp = u(g[REG_RBP]);
  s.rsp = u(g[REG_RSP]);
  s.r8 = u(g[REG_R8]);
  s.r9 = u(g[REG_R9]);
  s.r10 = u(g[REG_R10]);
  s.r11 = u(g[REG_R11]);
  s.r12 = u(g[REG_R12]);
  s.r13 = u(g[REG_R13]);
  s.r14 = u(g[REG_R14]);
  s.r15 = u(g[REG_R15]);
  s.rip = u(g[REG_RIP]);
  s.rflags = u(g[REG_EFL]);
  // cs, gs and fs share one slot: cs in bits 0-15, gs in 16-31, fs in 32-47.
  uint64_t segments = u(g[REG_CSGSFS]);
  s.cs = segments & 0xffff;
  s.gs = (segments >> 16) & 0xffff;
  s.fs = (segments >> 32) & 0xffff;
  ctx->hasFloatState = 0;
  if (uc->uc_mcontext.fpregs &&
      fnc_mach_memcpy(uc->uc_mcontext.fpregs, ctx->fs.bytes, sizeof ctx->fs.bytes) == 0) {
    ctx->hasFloatState = 1;
  }
  return ctx;
}

void fnc_mach_thread_state_values(const fnc_mcontext64* ctx, uint64_t* r) {
  const fnc_thread_state64& s = ctx->ss;
  const uint64_t values[kFNCThreadStateCount] = {s.rax, s.rbx, s.rcx, s.rdx, s.rdi, s.rsi, s.rbp,
                                                 s.rsp, s.r8,  s.r9,  s.r10, s.r11, s.r12, s.r13,
                                                 s.r14, s.r15, s.rip, s.rflags, s.cs, s.fs,  s.gs};
  for (int i = 0; i < kFNCThreadStateCount; ++i) r[i] = values[i];
}

uint64_t fnc_mach_instruction_address(const fnc_mcontext64* ctx) { return ctx->ss.rip; }
uint64_t fnc_mach_frame_pointer(const fnc_mcontext64* ctx) { return ctx->ss.rbp; }
uint64_t fnc_mach_stack_pointer(const fnc_mcontext64* ctx) { return ctx->ss.rsp; }
uint64_t fnc_mach_link_register(const fnc_mcontext64*) { return 0; }
const fnc_float_state64* fnc_mach_vfp_state(const fnc_mcontext64* ctx) {
  return ctx && ctx->hasFloatState ? &ctx->fs : nullptr;
}

// The extent of the mapping that holds sp (the thread's stack), from the kernel's map of this
// process read with plain system calls; false when it cannot be read.
bool fnc_mach_stack_bounds(uint64_t sp, uint64_t* low, uint64_t* high) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  // Per line: the start, then the end (both hexadecimal), then the rest up to the line's end.
  int field = 0;
  uint64_t start = 0, end = 0;
  bool found = false;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        field = 0;
        start = end = 0;
        continue;
      }
      if (field == 2) continue;
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit >= 0) {
        uint64_t& v = field == 0 ? start : end;
        v = v << 4 | static_cast<uint64_t>(digit);
      } else if (field == 0 && c == '-') {
        field = 1;
      } else {
        if (field == 1 && sp >= start && sp < end) found = true;
        field = 2;
      }
    }
    if (found) break;
  }
  close(fd);
  if (!found) return false;
  *low = start;
  *high = end;
  return true;
}

namespace {

// The walk of one thread's frame records. A record counts only while the next one lies above it
// (the stack grows down, so callers' records are at higher addresses) and inside the thread's
// stack: a chain that loops, points back or leaves the stack ends there, and a frame pointer
// that is not a frame (code built without them uses the register for data) yields no records.
struct FrameWalker {
  uint64_t low = 0, high = ~0ull;
  uint64_t at = 0;  // the current record
  FrameRecord record{};
  bool valid = false;

  bool inside(uint64_t fp) const { return fp >= low && fp <= high - sizeof(FrameRecord) && (fp & 7) == 0; }

  explicit FrameWalker(const fnc_mcontext64* ctx) {
    uint64_t sp = fnc_mach_stack_pointer(ctx);
    uint64_t lo = 0, hi = 0;
    if (sp != 0 && fnc_mach_stack_bounds(sp, &lo, &hi)) {
      low = sp > lo ? sp : lo;
      high = hi;
    } else {
      low = sp;
    }
    at = fnc_mach_frame_pointer(ctx);
    valid = inside(at) && readRecord(at, &record);
  }
  // Moves to the next record; false when the current one's return address does not count.
  bool next() {
    if (!valid || record.returnAddress == 0) return valid = false;
    uint64_t up = record.previous;
    FrameRecord following;
    if (up <= at || !inside(up) || !readRecord(up, &following)) return valid = false;
    at = up;
    record = following;
    return true;
  }
};

}  // namespace

int fnc_mach_backtrace_depth(const fnc_mcontext64* ctx) {
  if (fnc_mach_instruction_address(ctx) == 0) return 0;
  FrameWalker walker(ctx);
  int depth = 1;
  while (depth < kFNCMaxDepth) {
    uint64_t returnAddress = walker.record.returnAddress;
    if (!walker.next()) break;
    (void)returnAddress;
    ++depth;
  }
  return depth;
}

int fnc_mach_thread_frame_walk(const fnc_mcontext64* ctx, uint64_t* buffer, int skip, int maximum) {
  if (maximum <= 0) return 0;
  int count = 0;
  if (skip <= 0) {
    if (fnc_mach_instruction_address(ctx) == 0) return 0;
    buffer[count++] = fnc_mach_instruction_address(ctx);
    if (count == maximum) return count;
  }
  FrameWalker walker(ctx);
  for (int position = 1; position < skip; ++position) {
    if (!walker.next()) return count;
  }
  while (count < maximum) {
    uint64_t returnAddress = walker.record.returnAddress;
    if (!walker.next()) break;
    buffer[count++] = returnAddress;
  }
  return count;
}

uint64_t* fnc_mach_thread_backtrace(const fnc_mcontext64* ctx, uint64_t* buffer, int* count) {
  if (!ctx) return nullptr;
  int capacity = count ? *count : 0;
  // Always the innermost positions: the crash site is the frame that matters, also on a stack
  // that overflowed.
  int n = fnc_mach_thread_frame_walk(ctx, buffer, 0, capacity);
  if (count) *count = n;
  return buffer;
}
