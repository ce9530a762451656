#include "crashreport/rawdump/ThreadPark.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crashreport/rawdump/SafeIO.h"
#include "crashreport/rawdump/Unwind.h"

using namespace fennic::raw;

namespace {

// The slot's word: 0 when idle, otherwise a tid with the state in the high bits.
constexpr uint32_t kRequested = 0;
constexpr uint32_t kParked = 0x40000000u;
constexpr uint32_t kReleased = 0x20000000u;
constexpr uint32_t kWriting = 0x10000000u;  // the thread is copying its registers into the slot
constexpr uint32_t kTidMask = 0x0fffffffu;
// How long a parked thread waits for its release before it goes on by itself.
constexpr int64_t kParkedLimitNs = 4000000000;

int gDumpSignal = 0;
volatile uint32_t gWord = 0;
volatile uint32_t gParkOwner = 0;  // tid of the reader holding the slot
fnc_mcontext64 gContext;
// The parked thread's own frames, from the unwinder run in its handler (0 when it could not).
uint64_t gFrames[kFNCFrameCapacity];
int32_t gFrameCount = 0;
// How long a thread that answered may take to copy its registers and walk its frames.
constexpr int64_t kWritingLimitNs = 250000000;

uint32_t load(volatile uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
void store(volatile uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }
bool exchange(volatile uint32_t* w, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// An alternate signal stack offered to one thread (fnc_park_offer_stack).
volatile uint32_t gOfferWord = 0;  // tid while offered; tid | kWriting while the thread decides
volatile uint32_t gOfferResult = 0;
void* gOfferStack = nullptr;
size_t gOfferSize = 0;

// The offered stack, taken when the thread has none that large. True when this was an offer.
// The kernel puts back the alternate stack that the signal's context records when the handler
// returns, so the offered one goes into that record.
bool takeOffer(uint32_t me, ucontext_t* uc) {
  if (!exchange(&gOfferWord, me, me | kWriting)) return false;
  uint32_t result = 2;  // declined: the thread has one
  if (!uc) {
    result = 3;
  } else if ((uc->uc_stack.ss_flags & SS_DISABLE) || uc->uc_stack.ss_size < gOfferSize) {
    uc->uc_stack.ss_sp = gOfferStack;
    uc->uc_stack.ss_size = gOfferSize;
    uc->uc_stack.ss_flags = 0;
    result = 1;
  }
  store(&gOfferResult, result);
  store(&gOfferWord, 0);
  futexWakeAll(&gOfferWord);
  return true;
}

void dumpSignalHandler(int, siginfo_t*, void* context) {
  uint32_t me = static_cast<uint32_t>(currentTid());
  if (takeOffer(me, static_cast<ucontext_t*>(context))) return;
  if (load(&gWord) != (me | kRequested)) return;  // a late or stray signal
  fnc_mcontext64 mine;
  fnc_mach_context_from_ucontext(static_cast<const ucontext_t*>(context), &mine);
  if (!exchange(&gWord, me | kRequested, me | kWriting)) return;  // the reader gave up on us
  gContext = mine;
  gFrameCount = fnc_unwind_frames(static_cast<const ucontext_t*>(context), 0, gFrames, kFNCFrameCapacity);
  store(&gWord, me | kParked);
  futexWakeAll(&gWord);
  int64_t deadline = monotonicNanoseconds() + kParkedLimitNs;
  for (;;) {
    uint32_t w = load(&gWord);
    if (w != (me | kParked)) break;
    int64_t left = deadline - monotonicNanoseconds();
    if (left <= 0) {
      exchange(&gWord, me | kParked, 0);
      break;
    }
    futexWait(&gWord, w, left);
  }
  if (exchange(&gWord, me | kReleased, 0)) futexWakeAll(&gWord);
}

// Waits while *word holds value, at most until deadline; returns the last value seen.
uint32_t waitWhile(uint32_t value, int64_t deadline) {
  for (;;) {
    uint32_t w = load(&gWord);
    if (w != value) return w;
    int64_t left = deadline - monotonicNanoseconds();
    if (left <= 0) return w;
    futexWait(&gWord, w, left);
  }
}

bool isDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

int32_t parseTid(const char* s) {
  int64_t v = 0;
  for (; *s && v < 0x7fffffff; ++s) v = v * 10 + (*s - '0');
  return v > 0 && v <= kTidMask ? static_cast<int32_t>(v) : 0;
}

// Opens /proc/self/task/<tid><leaf> for reading; -1 when it cannot.
int openTaskFile(int32_t tid, const char* leaf) {
  char path[64];
  SafeWriter w;
  w.buffer = path;
  w.capacity = sizeof path - 1;
  w.put("/proc/self/task/");
  w.putUDec(static_cast<uint64_t>(tid));
  w.put(leaf);
  path[w.used] = 0;
  return open(path, O_RDONLY | O_CLOEXEC);
}

// Whether the thread has signo in its signal mask now (the "SigBlk:" line the kernel keeps of
// it); false when that cannot be read.
bool blocksSignal(int32_t tid, int signo) {
  if (signo <= 0 || signo > 64) return false;
  int fd = openTaskFile(tid, "/status");
  if (fd < 0) return false;
  char text[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, text + have, sizeof text - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof text - 1) break;
  }
  close(fd);
  text[have] = 0;
  static const char kKey[] = "\nSigBlk:";
  const char* at = nullptr;
  for (size_t i = 0; i + sizeof kKey - 1 <= have && !at; ++i) {
    size_t k = 0;
    while (k < sizeof kKey - 1 && text[i + k] == kKey[k]) ++k;
    if (k == sizeof kKey - 1) at = text + i + k;
  }
  if (!at) return false;
  while (*at == ' ' || *at == '\t') ++at;
  uint64_t mask = 0;
  int digits = 0;
  for (; digits < 16; ++digits, ++at) {
    char c = *at;
    uint64_t v;
    if (c >= '0' && c <= '9') v = uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f') v = uint64_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = uint64_t(c - 'A' + 10);
    else break;
    mask = (mask << 4) | v;
  }
  return digits > 0 && (mask >> (signo - 1)) & 1u;
}

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

}  // namespace

bool fnc_park_install_handler(int signo) {
  struct sigaction action {};
  action.sa_sigaction = dumpSignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  if (sigaction(signo, &action, nullptr) != 0) return false;
  gDumpSignal = signo;
  fnc_unwind_prepare();
  return true;
}

int fnc_park_signal() { return gDumpSignal; }

bool fnc_park_acquire(int64_t timeoutNs, bool steal) {
  uint32_t me = static_cast<uint32_t>(currentTid());
  int64_t deadline = monotonicNanoseconds() + timeoutNs;
  for (;;) {
    if (exchange(&gParkOwner, 0, me)) return true;
    if (load(&gParkOwner) == me) return true;
    if (monotonicNanoseconds() >= deadline) break;
    struct timespec pause {
      0, 1000000
    };
    nanosleep(&pause, nullptr);
  }
  if (!steal) return false;
  store(&gParkOwner, me);
  // A thread parked for the previous reader sees the slot change and goes on.
  store(&gWord, 0);
  futexWakeAll(&gWord);
  return true;
}

void fnc_park_relinquish() {
  uint32_t me = static_cast<uint32_t>(currentTid());
  exchange(&gParkOwner, me, 0);
}

bool fnc_park_thread(int32_t tid, int64_t timeoutNs, fnc_mcontext64* ctx, uint64_t* frames, int32_t* frameCount) {
  if (frameCount) *frameCount = 0;
  if (gDumpSignal == 0 || tid <= 0) return false;
  uint32_t t = static_cast<uint32_t>(tid) & kTidMask;
  store(&gWord, t | kRequested);
  int saved = errno;
  long sent = syscall(SYS_tgkill, currentPid(), tid, gDumpSignal);
  errno = saved;
  if (sent != 0) {
    exchange(&gWord, t | kRequested, 0);
    return false;
  }
  int64_t deadline = monotonicNanoseconds() + timeoutNs;
  uint32_t w = waitWhile(t | kRequested, deadline);
  if (w == (t | kRequested) && exchange(&gWord, t | kRequested, 0)) return false;
  // A thread that is copying its registers and walking its frames finishes within moments.
  w = waitWhile(t | kWriting, deadline + kWritingLimitNs);
  if (w != (t | kParked)) return false;
  if (ctx) *ctx = gContext;
  if (frames && frameCount) {
    int32_t n = gFrameCount;
    if (n < 0) n = 0;
    if (n > kFNCFrameCapacity) n = kFNCFrameCapacity;
    for (int32_t i = 0; i < n; ++i) frames[i] = gFrames[i];
    *frameCount = n;
  }
  return true;
}

void fnc_park_release(int32_t tid) {
  uint32_t t = static_cast<uint32_t>(tid) & kTidMask;
  if (!exchange(&gWord, t | kParked, t | kReleased)) return;
  futexWakeAll(&gWord);
  // Wait briefly for the thread to leave, so that the next request does not meet it.
  uint32_t w = waitWhile(t | kReleased, monotonicNanoseconds() + 50000000);
  if (w == (t | kReleased)) exchange(&gWord, t | kReleased, 0);
}

int fnc_park_offer_stack(int32_t tid, void* stack, size_t size, int64_t timeoutNs) {
  if (gDumpSignal == 0 || tid <= 0 || !stack) return -1;
  // A thread that blocks the signal (a watchdog that waits with every signal blocked) would only
  // let the offer run out: it is not asked.
  if (blocksSignal(tid, gDumpSignal)) return -1;
  uint32_t t = static_cast<uint32_t>(tid) & kTidMask;
  gOfferStack = stack;
  gOfferSize = size;
  store(&gOfferResult, 0);
  if (!exchange(&gOfferWord, 0, t)) return -1;
  int saved = errno;
  long sent = syscall(SYS_tgkill, currentPid(), tid, gDumpSignal);
  errno = saved;
  int64_t deadline = monotonicNanoseconds() + timeoutNs;
  for (;;) {
    uint32_t w = load(&gOfferWord);
    if (w == 0) break;
    int64_t left = deadline - monotonicNanoseconds();
    if (sent != 0 || left <= 0) {
      // Withdrawn, unless the thread is deciding right now (it finishes within moments).
      if (exchange(&gOfferWord, t, 0)) return -1;
      left = 10000000;
    }
    futexWait(&gOfferWord, w, left);
  }
  uint32_t r = load(&gOfferResult);
  return r == 1 ? 1 : r == 2 ? 0 : -1;
}

int32_t fnc_park_parked_tid() {
  uint32_t w = load(&gWord);
  return (w & kParked) ? static_cast<int32_t>(w & kTidMask) : 0;
}

int fnc_list_threads(int32_t* tids, int max) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int32_t pid = currentPid();
  int count = 0;
  bool sawMain = false;
  if (max > 0) tids[count++] = pid;  // the main thread first
  alignas(8) char buffer[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
      if (entry->reclen == 0) break;
      offset += entry->reclen;
      if (!isDigits(entry->name)) continue;
      int32_t tid = parseTid(entry->name);
      if (tid == pid) {
        sawMain = true;
      } else if (tid > 0 && count < max) {
        tids[count++] = tid;
      }
    }
  }
  close(fd);
  if (!sawMain && count > 0) {
    // The main thread has ended: the list holds only the others.
    for (int i = 1; i < count; ++i) tids[i - 1] = tids[i];
    --count;
  }
  return count;
}

bool fnc_read_thread_name(int32_t tid, char* buffer, size_t size) {
  if (size == 0) return false;
  buffer[0] = 0;
  int fd = openTaskFile(tid, "/comm");
  if (fd < 0) return false;
  char name[64];
  ssize_t n;
  do {
    n = read(fd, name, sizeof name - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == 0)) --n;
  name[n] = 0;
  copyCString(buffer, size, name);
  return true;
}
