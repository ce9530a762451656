// A shared library that a program loads on the first call into it, not with the program (x86-64).
//
// The program is linked without the library. For each of its functions the program calls, a source
// of the program defines a stub of the same name (AG_ON_FIRST_CALL_STUB): a jump through a slot of
// its own. Every slot starts at a thunk that loads the library (once, on whatever thread calls
// first), looks the function up, writes it into the slot and goes on into it with the caller's
// arguments untouched; later calls jump straight into the library. The stubs are hidden: they serve
// the program's own code, and a library loaded later still binds to the library's own functions.
//
// A library's source, once for it (`library` an OnFirstCallLibrary of the source's own):
//     AG_ON_FIRST_CALL_LIBRARY(tag, library);   the thunks' common entry and its resolver
// and once for each function:
//     AG_ON_FIRST_CALL_STUB(tag, name);
// A function the program calls and the source leaves out is an undefined reference when the program
// is linked without the library, so the list cannot fall behind the code unseen.
//
// Thread-safety: the stubs may be called from any thread, at once; the first calls wait for the one
// load. A library that cannot be loaded, or lacks a function, ends the process with a message on
// standard error: there is no caller to hand the failure to.
#pragma once

#include <mutex>

namespace platform::loader {

struct OnFirstCallLibrary {
  const char* file;  // the name dlopen() is given: a soname, looked up in the system's folders
  // Run once, right after the load and before any function of the library is called through a stub.
  void (*loaded)(void* handle) = nullptr;
  std::once_flag once{};
  void* handle = nullptr;
};

// Loads the library unless it is loaded, looks `name` up in it, stores it into `slot` and returns it.
void* resolve(OnFirstCallLibrary& library, void** slot, const char* name) noexcept;

}  // namespace platform::loader

// The thunks' common entry: keeps the argument registers (and %rax, the vector count of a variadic
// call), calls the resolver with the slot (%r11) and the function's name (%r10), and jumps into
// what it returned.
#define AG_ON_FIRST_CALL_ENTRY(tag)                                                         \
  asm(".pushsection .text\n"                                                               \
      ".balign 16\n"                                                                       \
      ".type ag_on_first_call_entry_" #tag ", @function\n"                                \
      "ag_on_first_call_entry_" #tag ":\n"                                                 \
      ".cfi_startproc\n"                                                                   \
      "push %rbp\n"                                                                        \
      ".cfi_def_cfa_offset 16\n"                                                           \
      ".cfi_offset %rbp, -16\n"                                                            \
      "mov %rsp, %rbp\n"                                                                   \
      ".cfi_def_cfa_register %rbp\n"                                                       \
      "push %rdi\n push %rsi\n push %rdx\n push %rcx\n push %r8\n push %r9\n push %rax\n"  \
      "sub $136, %rsp\n"                                                                   \
      "movdqu %xmm0, 0(%rsp)\n movdqu %xmm1, 16(%rsp)\n movdqu %xmm2, 32(%rsp)\n"          \
      "movdqu %xmm3, 48(%rsp)\n movdqu %xmm4, 64(%rsp)\n movdqu %xmm5, 80(%rsp)\n"         \
      "movdqu %xmm6, 96(%rsp)\n movdqu %xmm7, 112(%rsp)\n"                                 \
      "mov %r11, %rdi\n"                                                                   \
      "mov %r10, %rsi\n"                                                                   \
      "call ag_on_first_call_" #tag "\n"                                                   \
      "mov %rax, %r11\n"                                                                   \
      "movdqu 0(%rsp), %xmm0\n movdqu 16(%rsp), %xmm1\n movdqu 32(%rsp), %xmm2\n"          \
      "movdqu 48(%rsp), %xmm3\n movdqu 64(%rsp), %xmm4\n movdqu 80(%rsp), %xmm5\n"         \
      "movdqu 96(%rsp), %xmm6\n movdqu 112(%rsp), %xmm7\n"                                 \
      "add $136, %rsp\n"                                                                   \
      "pop %rax\n pop %r9\n pop %r8\n pop %rcx\n pop %rdx\n pop %rsi\n pop %rdi\n"         \
      "pop %rbp\n"                                                                         \
      ".cfi_def_cfa %rsp, 8\n"                                                             \
      "jmp *%r11\n"                                                                        \
      ".cfi_endproc\n"                                                                     \
      ".size ag_on_first_call_entry_" #tag ", .-ag_on_first_call_entry_" #tag "\n"         \
      ".popsection\n")

// One function's stub, its slot (in writable data, starting at the thunk) and its name.
#define AG_ON_FIRST_CALL_STUB(tag, name)                                                    \
  asm(".pushsection .data\n"                                                               \
      ".balign 8\n"                                                                        \
      ".Lag_slot_" #name ": .quad .Lag_thunk_" #name "\n"                                  \
      ".popsection\n"                                                                      \
      ".pushsection .rodata.str1.1, \"aMS\", @progbits, 1\n"                              \
      ".Lag_name_" #name ": .asciz \"" #name "\"\n"                                        \
      ".popsection\n"                                                                      \
      ".pushsection .text\n"                                                               \
      ".globl " #name "\n"                                                                 \
      ".hidden " #name "\n"                                                                \
      ".type " #name ", @function\n"                                                       \
      ".balign 16\n" #name ":\n"                                                           \
      "endbr64\n"                                                                          \
      "jmp *.Lag_slot_" #name "(%rip)\n"                                                   \
      ".size " #name ", .-" #name "\n"                                                     \
      ".Lag_thunk_" #name ":\n"                                                            \
      "endbr64\n"                                                                          \
      "lea .Lag_slot_" #name "(%rip), %r11\n"                                              \
      "lea .Lag_name_" #name "(%rip), %r10\n"                                              \
      "jmp ag_on_first_call_entry_" #tag "\n"                                              \
      ".popsection\n")

#define AG_ON_FIRST_CALL_LIBRARY(tag, library)                                                  \
  extern "C" [[gnu::visibility("hidden")]] void* ag_on_first_call_##tag(void** slot, const char* name) { \
    return platform::loader::resolve(library, slot, name);                                     \
  }                                                                                            \
  AG_ON_FIRST_CALL_ENTRY(tag)
