#include "platform/net/LazyCurl/LazyCurl.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// The functions, in slot order. The assembly below is written from the same list.
#define AG_LAZY_CURL_FUNCTIONS(X)                                                                  \
  X(0, curl_easy_cleanup) X(1, curl_easy_getinfo) X(2, curl_easy_init) X(3, curl_easy_pause)       \
  X(4, curl_easy_reset) X(5, curl_easy_setopt) X(6, curl_easy_strerror) X(7, curl_free)            \
  X(8, curl_global_init) X(9, curl_multi_add_handle) X(10, curl_multi_cleanup)                     \
  X(11, curl_multi_info_read) X(12, curl_multi_init) X(13, curl_multi_remove_handle)               \
  X(14, curl_multi_setopt) X(15, curl_multi_socket_action) X(16, curl_share_cleanup)               \
  X(17, curl_share_init) X(18, curl_share_setopt) X(19, curl_slist_append)                         \
  X(20, curl_slist_free_all) X(21, curl_url) X(22, curl_url_cleanup) X(23, curl_url_get)           \
  X(24, curl_url_set)

namespace {

constexpr int kCount = 25;
constexpr const char* kLibrary = "libcurl.so.4";

#define AG_LAZY_CURL_NAME(i, name) #name,
constexpr const char* kNames[kCount] = {AG_LAZY_CURL_FUNCTIONS(AG_LAZY_CURL_NAME)};
#undef AG_LAZY_CURL_NAME

std::atomic<bool> filled{false};

}  // namespace

extern "C" {
// The slots the entry points jump through; each starts at its own binding stub.
extern void* ag_lazy_curl_slots[kCount];
// Called by a binding stub with its slot's index (all argument registers saved): the function's
// address, after every slot is filled.
void* ag_lazy_curl_bind(long index);
}

namespace platform::net::lazycurl {

bool bindNow() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "cannot load %s: %s\n", kLibrary, ::dlerror());
      std::fflush(stderr);
      std::abort();
    }
    void* found[kCount];
    for (int i = 0; i < kCount; ++i) {
      found[i] = ::dlsym(handle, kNames[i]);
      if (!found[i]) {
        std::fprintf(stderr, "%s has no %s\n", kLibrary, kNames[i]);
        std::fflush(stderr);
        std::abort();
      }
    }
    for (int i = 0; i < kCount; ++i) __atomic_store_n(&ag_lazy_curl_slots[i], found[i], __ATOMIC_RELEASE);
    filled.store(true, std::memory_order_release);
  });
  return filled.load(std::memory_order_acquire);
}

void bindAhead() {
  std::thread([] { bindNow(); }).detach();
}

bool bound() { return filled.load(std::memory_order_acquire); }

}  // namespace platform::net::lazycurl

void* ag_lazy_curl_bind(long index) {
  platform::net::lazycurl::bindNow();
  return __atomic_load_n(&ag_lazy_curl_slots[index], __ATOMIC_ACQUIRE);
}

// Each entry point jumps through its slot; they are hidden, so that libcurl's own calls of its
// functions stay inside libcurl once it is loaded. A slot starts at a stub that pushes the slot's index and
// goes to the common binder, which keeps every register a call may carry arguments in (the six
// integer ones, %rax for a variadic call's vector count, %xmm0-7), binds, restores them and jumps
// to the function, so that the caller's call lands there as if it had called it directly.
#define AG_LAZY_CURL_ASM(i, name)                                                                  \
  ".globl " #name "\n.hidden " #name "\n.type " #name ",@function\n" #name                       \
  ":\n  jmp *ag_lazy_curl_slots+8*" #i                                                             \
  "(%rip)\n.size " #name ",.-" #name "\n"                                                          \
  "ag_lazy_curl_stub_" #i ":\n  pushq $" #i "\n  jmp ag_lazy_curl_common\n"
#define AG_LAZY_CURL_SLOT(i, name) "  .quad ag_lazy_curl_stub_" #i "\n"

asm(".text\n"
    AG_LAZY_CURL_FUNCTIONS(AG_LAZY_CURL_ASM)
    "ag_lazy_curl_common:\n"
    "  pushq %rdi\n  pushq %rsi\n  pushq %rdx\n  pushq %rcx\n  pushq %r8\n  pushq %r9\n  pushq %rax\n"
    "  subq $136, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n  movdqu %xmm2, 32(%rsp)\n  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"
    "  movq 192(%rsp), %rdi\n"
    "  call ag_lazy_curl_bind\n"
    "  movq %rax, %r11\n"
    "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n  movdqu 32(%rsp), %xmm2\n  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"
    "  addq $136, %rsp\n"
    "  popq %rax\n  popq %r9\n  popq %r8\n  popq %rcx\n  popq %rdx\n  popq %rsi\n  popq %rdi\n"
    "  addq $8, %rsp\n"
    "  jmp *%r11\n"
    ".data\n.balign 8\n.globl ag_lazy_curl_slots\n.hidden ag_lazy_curl_slots\nag_lazy_curl_slots:\n"
    AG_LAZY_CURL_FUNCTIONS(AG_LAZY_CURL_SLOT)
    ".text\n");
