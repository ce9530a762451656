// A thread's machine context on x86-64 and the walk of its stack through the saved frame
// pointers. Safe inside a signal handler: memory is read only through fnc_mach_memcpy, so an
// unmapped frame ends the walk instead of faulting.
//
// The walk keeps at most 500 positions per use (kFrameCapacity); position 0 is the instruction
// pointer, position k >= 1 the return address of the k-th frame record. Each record must lie
// above the one before it and inside the thread's stack (the mapping that holds its stack
// pointer), so a chain that loops or leaves the stack ends there. A stack of any depth yields its
// innermost positions, the crash site first.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

// The exception state: trap number, processor, error code and faulting address.
struct fnc_exception_state64 {
  uint16_t trapno;
  uint16_t cpu;
  uint32_t err;
  uint64_t faultvaddr;
};

// The 21 registers, in this order.
struct fnc_thread_state64 {
  uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8, r9, r10, r11, r12, r13, r14, r15, rip, rflags, cs, fs, gs;
};
inline constexpr int kFNCThreadStateCount = 21;

// The floating-point state as the kernel saves it (the FXSAVE area).
struct fnc_float_state64 {
  uint8_t bytes[512];
};

struct fnc_mcontext64 {
  fnc_exception_state64 es;
  fnc_thread_state64 ss;
  fnc_float_state64 fs;
  int hasFloatState;
};
typedef fnc_mcontext64* fnc_mcontext_t;

inline constexpr int kFNCFrameCapacity = 500;
inline constexpr int kFNCMaxDepth = 1000;
inline constexpr int kFNCSkipDepth = 800;

// Fills the context from a signal's user context (registers, trap number, error, fault address,
// float state); returns ctx, or null when uc is null.
fnc_mcontext_t fnc_mach_context_from_ucontext(const ucontext_t* uc, fnc_mcontext_t ctx);

// The thread state as 21 values in the order above (registers must hold 21 entries).
void fnc_mach_thread_state_values(const fnc_mcontext64* ctx, uint64_t* registers);

uint64_t fnc_mach_instruction_address(const fnc_mcontext64* ctx);
uint64_t fnc_mach_frame_pointer(const fnc_mcontext64* ctx);
uint64_t fnc_mach_stack_pointer(const fnc_mcontext64* ctx);
// No link register on this processor: 0.
uint64_t fnc_mach_link_register(const fnc_mcontext64* ctx);
// The float state, or null when the context has none.
const fnc_float_state64* fnc_mach_vfp_state(const fnc_mcontext64* ctx);

// The mapping that holds sp (its lowest address and one past its end); false when unknown.
bool fnc_mach_stack_bounds(uint64_t sp, uint64_t* low, uint64_t* high);

// Number of measured positions: 0 without an instruction pointer, 1 when the first frame record
// cannot be read, otherwise 1 plus every further record reached (each above the last, inside the
// stack), at most 1000.
int fnc_mach_backtrace_depth(const fnc_mcontext64* ctx);

// Writes at most maximum addresses from position skip on; returns how many were written.
int fnc_mach_thread_frame_walk(const fnc_mcontext64* ctx, uint64_t* buffer, int skip, int maximum);

// Null when ctx is null; otherwise the buffer, with *count (in: capacity) set to the number of
// addresses written: the instruction pointer, then the innermost return addresses.
uint64_t* fnc_mach_thread_backtrace(const fnc_mcontext64* ctx, uint64_t* buffer, int* count);
