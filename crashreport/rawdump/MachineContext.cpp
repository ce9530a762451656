#include "crashreport/rawdump/MachineContext.h"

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

int fnc_mach_backtrace_depth(const fnc_mcontext64* ctx) {
  if (fnc_mach_instruction_address(ctx) == 0) return 0;
  FrameRecord record;
  if (!readRecord(fnc_mach_frame_pointer(ctx), &record)) return 1;
  int depth = 1;
  while (depth < kFNCMaxDepth && readRecord(record.previous, &record)) ++depth;
  return depth;
}

int fnc_mach_thread_frame_walk(const fnc_mcontext64* ctx, uint64_t* buffer, int skip, int maximum) {
  if (maximum <= 0) return 0;
  int count = 0;
  if (skip == 0) {
    buffer[count++] = fnc_mach_instruction_address(ctx);
    if (count == maximum) return count;
  }
  FrameRecord record;
  if (!readRecord(fnc_mach_frame_pointer(ctx), &record)) return 0;
  for (int k = 2; k <= skip; ++k) {
    if (!readRecord(record.previous, &record)) return 0;
  }
  while (count < maximum) {
    FrameRecord next;
    if (record.returnAddress == 0 || !readRecord(record.previous, &next)) break;
    buffer[count++] = record.returnAddress;
    record = next;
  }
  return count;
}

uint64_t* fnc_mach_thread_backtrace(const fnc_mcontext64* ctx, uint64_t* buffer, int* count) {
  if (!ctx) return nullptr;
  int capacity = count ? *count : 0;
  int depth = fnc_mach_backtrace_depth(ctx);
  int skip = depth < kFNCSkipDepth ? 0 : depth - capacity;
  if (skip < 0) skip = 0;
  int n = fnc_mach_thread_frame_walk(ctx, buffer, skip, capacity);
  if (count) *count = n;
  return buffer;
}
