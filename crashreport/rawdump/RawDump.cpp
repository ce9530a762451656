/*
 * Captures one crash per process into a preallocated scene and writes it as a text dump. A
 * crashing thread claims the incident and may arm the watchdog; fnc_raw_capture then records the
 * threads, scans the loaded images and writes the file. Other faulting threads can leave their
 * context in gFaulters and wait forever, where the capture finds it. The watchdog thread sleeps
 * until armed and ends the process once its time limit has passed. The parts share static storage
 * and atomic words instead of locks or the heap, and fnc_raw_configure has to run before any
 * capture.
 */
#include "crashreport/rawdump/RawDump.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat
#include <time.h>
#include <unistd.h>

#include "crashreport/rawdump/LoaderImages.h"
#include "crashreport/rawdump/SafeIO.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "crashreport/rawdump/Unwind.h"

using namespace fennic::raw;

namespace {

FNCRawDumpSetup gSetup;
volatile uint32_t gConfigured = 0;
// Nothing sets this back to 0, so the first claim lasts for the life of the process and also
// freezes gSetup.
volatile uint32_t gOwner = 0;        // tid of the thread that owns the incident
// Goes from 0 to 1 while one thread fills in gEndSignal and gArmedAt, then to 2 when both may be
// read. It is also the futex word the watchdog sleeps on.
volatile uint32_t gArmed = 0;        // the watchdog's word: 0 until armed
volatile int64_t gArmedAt = 0;
volatile int32_t gEndSignal = SIGABRT;
// 0 before a capture, 1 while one is running, 2 once the scene is complete.
volatile uint32_t gCaptured = 0;
volatile uint32_t gDumpWritten = 0;

// Threads parked in their fault handler while another one captures.
constexpr int kMaxFaulters = 32;
// A slot is filled by the faulting thread itself and read by the capturing one. The reader must
// see ready set before it uses the context or the frames.
struct Faulter {
  volatile uint32_t tid;
  fnc_mcontext64 context;
  uint64_t frames[kFNCFrameCapacity];
  int32_t frameCount;
  volatile uint32_t ready;
};
Faulter gFaulters[kMaxFaulters];
volatile uint32_t gFaulterCount = 0;
volatile uint32_t gForever = 0;

bool faulterContext(int32_t tid, fnc_mcontext64* out, uint64_t* frames, int32_t* frameCount) {
  // The count rises before a slot is filled and keeps rising past the last slot, so it is clamped
  // here and each slot is checked through tid and ready.
  uint32_t n = __atomic_load_n(&gFaulterCount, __ATOMIC_ACQUIRE);
  if (n > kMaxFaulters) n = kMaxFaulters;
  for (uint32_t i = 0; i < n; ++i) {
    if (__atomic_load_n(&gFaulters[i].tid, __ATOMIC_ACQUIRE) == static_cast<uint32_t>(tid) &&
        __atomic_load_n(&gFaulters[i].ready, __ATOMIC_ACQUIRE)) {
      *out = gFaulters[i].context;
      *frameCount = gFaulters[i].frameCount;
      for (int32_t k = 0; k < gFaulters[i].frameCount; ++k) frames[k] = gFaulters[i].frames[k];
      return true;
    }
  }
  return false;
}

// The watchdog blocks every signal, so it is never parked and read like the other threads: it
// walks its own stack before each of its waits, slot 0 before it waits to be armed and slot 1
// before it counts down. A slot is written once and then published (the count of slots).
struct WatchdogStack {
  uint64_t frames[kFNCFrameCapacity];
  int32_t count;
};
WatchdogStack gWatchdogStacks[2];
volatile uint32_t gWatchdogStacksPublished = 0;

// Kept out of line so that __builtin_frame_address(0) names this function's own frame and not that
// of the watchdog's loop.
[[gnu::noinline]] void recordWatchdogStack(uint32_t slot) {
  WatchdogStack& s = gWatchdogStacks[slot];
  s.count = fnc_unwind_frames(nullptr, reinterpret_cast<uint64_t>(__builtin_frame_address(0)), s.frames,
                              kFNCFrameCapacity);
  __atomic_store_n(&gWatchdogStacksPublished, slot + 1, __ATOMIC_RELEASE);
}

void watchdogFrames(FNCRawThread* t) {
  const uint32_t published = __atomic_load_n(&gWatchdogStacksPublished, __ATOMIC_ACQUIRE);
  if (published == 0 || published > 2) return;
  // The newest published slot is the one to read. While slot 1 is still being written the count is
  // 1, so a capture at that moment reads the finished slot 0.
  const WatchdogStack& s = gWatchdogStacks[published - 1];
  t->frameCount = s.count;
  for (int32_t k = 0; k < s.count; ++k) t->frames[k] = s.frames[k];
}

void walk(FNCRawThread* t) {
  int count = kFNCFrameCapacity;
  t->frameCount = fnc_mach_thread_backtrace(&t->context, t->frames, &count) ? count : 0;
}

// The frames the unwinder found (when it got past the first one), else the frame-pointer walk.
void framesOf(FNCRawThread* t, int unwound) {
  // A result of 0 or 1 has no caller in it, so the frame-pointer walk starts again from the saved
  // context and overwrites t->frames. The context must be filled in before this call.
  if (unwound >= 2) {
    t->frameCount = unwound;
  } else {
    walk(t);
  }
}

void recordThreads(FNCRawScene* scene, const FNCRawIncident* incident, int32_t self) {
  // Static, to keep the table off the stack of a signal handler. One copy is enough because
  // gCaptured admits a single capture.
  static int32_t tids[kFNCRawMaxThreads];
  int n = fnc_list_threads(tids, kFNCRawMaxThreads);
  scene->threadCount = 0;
  scene->crashedIndex = -1;
  if (n < 0) return;
  bool slot = fnc_park_acquire(100000000, true);
  // One budget covers all the threads that have to be parked, so a process with many silent
  // threads cannot hold up the dump for the answer limit times their number.
  int64_t budgetEnd = monotonicNanoseconds() + gSetup.threadBudgetNs;
  bool selfListed = false;
  for (int i = 0; i < n; ++i) selfListed = selfListed || tids[i] == self;
  if (!selfListed && n < kFNCRawMaxThreads) tids[n++] = self;  // the list was full or stale
  for (int i = 0; i < n; ++i) {
    FNCRawThread* t = &scene->threads[scene->threadCount];
    t->tid = tids[i];
    t->hasContext = 0;
    t->frameCount = 0;
    fnc_read_thread_name(t->tid, t->name, sizeof t->name);
    if (t->tid == self) {
      t->status = FNCRawThreadCrashed;
      scene->crashedIndex = scene->threadCount;
      if (incident->context && fnc_mach_context_from_ucontext(incident->context, &t->context)) {
        t->hasContext = 1;
        // A signal's context is the interrupted code's; an exception's was taken by the capture
        // itself, whose callers the walk starts above.
        bool fromSignal = incident->kind == FNCRawKindSignal;
        framesOf(t, fnc_unwind_frames(fromSignal ? incident->context : nullptr, t->context.ss.rsp, t->frames,
                                      kFNCFrameCapacity));
      }
    } else if (t->tid == gSetup.watchdogTid) {
      t->status = FNCRawThreadInternal;
      watchdogFrames(t);
    } else if (int32_t unwound = 0; faulterContext(t->tid, &t->context, t->frames, &unwound)) {
      t->status = FNCRawThreadFaulted;
      t->hasContext = 1;
      // The faulting thread waits forever in fnc_raw_park_forever, so its stack is still there for
      // the fallback walk.
      framesOf(t, unwound);
    } else {
      // The last threads get what remains of the budget: with 500 ms in total, 470 ms spent and an
      // answer limit of 100 ms, this one gets 30 ms. Once nothing remains, threads are still
      // listed, but without context or frames.
      int64_t left = budgetEnd - monotonicNanoseconds();
      int64_t limit = left < gSetup.threadAnswerLimitNs ? left : gSetup.threadAnswerLimitNs;
      t->status = FNCRawThreadNoAnswer;
      int32_t walked = 0;
      if (slot && limit > 0 && fnc_park_thread(t->tid, limit, &t->context, t->frames, &walked)) {
        t->status = FNCRawThreadParked;
        t->hasContext = 1;
        framesOf(t, walked);
        // Released only after framesOf, since the fallback walk reads the thread's stack and needs
        // it to stand still.
        fnc_park_release(t->tid);
      }
    }
    ++scene->threadCount;
  }
  if (slot) fnc_park_relinquish();
}

// One line per record; free text is hex-encoded so that a line never breaks.
void writeScene(SafeWriter& w, const FNCRawScene* s) {
  // Each record starts with its own line break instead of ending with one, so the variable-length
  // lists can simply append to the current line.
  w.put("FNCRAW 1\npid ");
  w.putDec(s->pid);
  w.put("\ntime ");
  w.putDec(s->timeMilliseconds);
  w.put("\nuuid ");
  w.putHexBytes(s->identifier, cStringLength(s->identifier, sizeof s->identifier));
  w.put("\nkind ");
  w.putDec(s->kind);
  w.put("\nsignal ");
  w.putDec(s->signo);
  w.putChar(' ');
  w.putDec(s->code);
  w.putChar(' ');
  w.putAddress(s->faultAddress);
  if (s->kind == FNCRawKindException) {
    w.put("\nexception ");
    w.putHexBytes(s->name, cStringLength(s->name, sizeof s->name));
    w.putChar(' ');
    w.putHexBytes(s->reason, cStringLength(s->reason, sizeof s->reason));
    w.put("\nexframes ");
    w.putDec(s->exceptionFrameCount);
    for (int i = 0; i < s->exceptionFrameCount; ++i) {
      w.putChar(' ');
      w.putHex(s->exceptionFrames[i]);
    }
  }
  w.put("\ncrashed ");
  w.putDec(s->crashedIndex);
  for (int i = 0; i < s->threadCount; ++i) {
    const FNCRawThread* t = &s->threads[i];
    w.put("\nthread ");
    w.putDec(i);
    w.putChar(' ');
    w.putDec(t->tid);
    w.putChar(' ');
    w.putDec(t->status);
    w.putChar(' ');
    w.putHexBytes(t->name, cStringLength(t->name, sizeof t->name));
    // A thread without context has no regs or exc line, but its frames line is written all the
    // same: the watchdog has frames and no registers.
    if (t->hasContext) {
      uint64_t r[kFNCThreadStateCount];
      fnc_mach_thread_state_values(&t->context, r);
      w.put("\nregs");
      for (uint64_t v : r) {
        w.putChar(' ');
        w.putHex(v);
      }
      w.put("\nexc ");
      w.putUDec(t->context.es.trapno);
      w.putChar(' ');
      w.putUDec(t->context.es.err);
      w.putChar(' ');
      w.putHex(t->context.es.faultvaddr);
    }
    w.put("\nframes ");
    w.putDec(t->frameCount);
    for (int k = 0; k < t->frameCount; ++k) {
      w.putChar(' ');
      w.putHex(t->frames[k]);
    }
  }
  for (int i = 0; i < s->imageCount; ++i) {
    const FNCRawImage* im = &s->images[i];
    w.put("\nimage ");
    w.putHex(im->base);
    w.putChar(' ');
    w.putHex(im->size);
    w.putChar(' ');
    w.putUDec(im->machine);
    w.putChar(' ');
    w.putHexBytes(im->buildId, im->buildIdLength);
    w.putChar(' ');
    w.putHexBytes(im->path, cStringLength(im->path, sizeof im->path));
  }
  // The closing line lets a reader tell a complete dump from one that was cut short.
  w.put("\nend\n");
}

bool writeDump(const FNCRawScene* scene) {
  if (gSetup.folderFd < 0 || !gSetup.writeBuffer) return false;
  char finalName[64];
  char temporaryName[72];
  fnc_raw_file_name(scene->pid, finalName, sizeof finalName);
  // The dump grows under a hidden name, such as .fennic-data-RawCrash-4321.tmp for process 4321,
  // and gets its final name only when complete. A process that dies halfway leaves no partial file
  // under the final name.
  temporaryName[0] = '.';
  copyCString(temporaryName + 1, sizeof temporaryName - 6, finalName);
  size_t n = cStringLength(temporaryName, sizeof temporaryName);
  copyCString(temporaryName + n, sizeof temporaryName - n, ".tmp");
  int fd = openat(gSetup.folderFd, temporaryName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  SafeWriter w;
  w.fd = fd;
  w.buffer = gSetup.writeBuffer;
  w.capacity = gSetup.writeBufferSize;
  writeScene(w, scene);
  // The data must reach the disk before the rename; otherwise the final name could survive a power
  // loss with incomplete contents behind it.
  bool ok = w.flush() && fsync(fd) == 0;
  close(fd);
  if (!ok || renameat(gSetup.folderFd, temporaryName, gSetup.folderFd, finalName) != 0) {
    unlinkat(gSetup.folderFd, temporaryName, 0);
    return false;
  }
  // Makes the rename itself durable. Its result does not change the return value, because the dump
  // already has its final name.
  fsync(gSetup.folderFd);
  return true;
}

}  // namespace

void fnc_raw_configure(const FNCRawDumpSetup* setup) {
  // Once an incident is owned, the capture reads gSetup without a lock, so later changes are
  // ignored. The copy is shallow: the scene and the write buffer must outlive every capture.
  if (__atomic_load_n(&gOwner, __ATOMIC_ACQUIRE)) return;
  gSetup = *setup;
  __atomic_store_n(&gConfigured, 1u, __ATOMIC_RELEASE);
}

bool fnc_raw_configured() { return __atomic_load_n(&gConfigured, __ATOMIC_ACQUIRE) != 0; }

void fnc_raw_set_identifier(const char* identifier) {
  if (__atomic_load_n(&gOwner, __ATOMIC_ACQUIRE)) return;
  copyCString(gSetup.identifier, sizeof gSetup.identifier, identifier);
}

FNCRawClaim fnc_raw_claim() {
  uint32_t me = static_cast<uint32_t>(currentTid());
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(&gOwner, &expected, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return FNCRawClaimFirst;
  }
  // The failed exchange has put the current owner into expected. Finding our own tid there means
  // this thread claimed before, for instance when it faults again during its own capture.
  return expected == me ? FNCRawClaimSameThread : FNCRawClaimOtherThread;
}

int32_t fnc_raw_owner_tid() { return static_cast<int32_t>(__atomic_load_n(&gOwner, __ATOMIC_ACQUIRE)); }

void fnc_raw_arm_watchdog(int signo) {
  uint32_t expected = 0;
  // Only the first call arms; later ones change neither the signal nor the start time, so a second
  // fault cannot extend the deadline.
  if (!__atomic_compare_exchange_n(&gArmed, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  gEndSignal = signo > 0 ? signo : SIGABRT;
  gArmedAt = monotonicNanoseconds();
  // Stored after both fields, so a watchdog that reads 2 also sees the signal and the start time.
  __atomic_store_n(&gArmed, 2u, __ATOMIC_RELEASE);
  futexWakeAll(&gArmed);
}

bool fnc_raw_capture(const FNCRawIncident* incident) {
  if (!fnc_raw_configured() || !gSetup.scene || !incident) return false;
  uint32_t idle = 0;
  // Never returned to 0: a second call, also one made while the first is running, returns false
  // and leaves the scene alone.
  if (!__atomic_compare_exchange_n(&gCaptured, &idle, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
  FNCRawScene* scene = gSetup.scene;
  int32_t self = currentTid();
  scene->kind = incident->kind;
  scene->signo = incident->signo;
  scene->pid = currentPid();
  scene->timeMilliseconds = wallMilliseconds();
  copyCString(scene->identifier, sizeof scene->identifier, gSetup.identifier);
  scene->code = 0;
  scene->faultAddress = 0;
  if (incident->info) {
    scene->code = incident->info->si_code;
    // si_addr holds an address only for faults the kernel made (si_code > 0); for kill(), raise()
    // and abort() the same bytes hold the sender's pid and uid.
    if (incident->info->si_code > 0 && incident->info->si_code != SI_KERNEL) {
      // SI_KERNEL is left out although it is positive: on x86-64 the kernel uses it for faults
      // without a known address, such as an access to a non-canonical one.
      scene->faultAddress = reinterpret_cast<uint64_t>(incident->info->si_addr);
    }
  }
  copyCString(scene->name, sizeof scene->name, incident->name);
  copyCString(scene->reason, sizeof scene->reason, incident->reason);
  int frames = incident->exceptionFrameCount;
  if (frames > kFNCFrameCapacity) frames = kFNCFrameCapacity;
  if (frames < 0 || !incident->exceptionFrames) frames = 0;
  for (int i = 0; i < frames; ++i) scene->exceptionFrames[i] = incident->exceptionFrames[i];
  scene->exceptionFrameCount = frames;
  recordThreads(scene, incident, self);
  scene->imageCount = fnc_raw_scan_images(gSetup.loaderDebug, gSetup.mainProgramHeaders,
                                          gSetup.mainProgramHeaderCount, gSetup.mainProgramPath, scene->images,
                                          kFNCRawMaxImages);
  bool written = writeDump(scene);
  __atomic_store_n(&gDumpWritten, written ? 1u : 0u, __ATOMIC_RELEASE);
  // Set even when the file could not be written, so fnc_raw_scene still offers the captured data
  // in memory. Coming last, it also publishes the whole scene.
  __atomic_store_n(&gCaptured, 2u, __ATOMIC_RELEASE);
  return written;
}

const FNCRawScene* fnc_raw_scene() {
  return __atomic_load_n(&gCaptured, __ATOMIC_ACQUIRE) == 2 ? gSetup.scene : nullptr;
}

void fnc_raw_discard() {
  if (gSetup.folderFd < 0 || !__atomic_load_n(&gDumpWritten, __ATOMIC_ACQUIRE)) return;
  char name[64];
  fnc_raw_file_name(currentPid(), name, sizeof name);
  if (unlinkat(gSetup.folderFd, name, 0) == 0) __atomic_store_n(&gDumpWritten, 0u, __ATOMIC_RELEASE);
}

void fnc_raw_park_forever(const ucontext_t* context) {
  // Each thread gets an index of its own from the atomic add, so slots need no lock. Threads
  // beyond the 32 slots leave no context but wait just the same.
  uint32_t i = __atomic_fetch_add(&gFaulterCount, 1u, __ATOMIC_ACQ_REL);
  if (i < kMaxFaulters) {
    Faulter* f = &gFaulters[i];
    f->frameCount = 0;
    if (context) {
      fnc_mach_context_from_ucontext(context, &f->context);
      f->frameCount = fnc_unwind_frames(context, 0, f->frames, kFNCFrameCapacity);
    }
    __atomic_store_n(&f->tid, static_cast<uint32_t>(currentTid()), __ATOMIC_RELEASE);
    // Published last, and only with a context; without one the capture passes over this slot and
    // tries to park the thread like any other.
    __atomic_store_n(&f->ready, context ? 1u : 0u, __ATOMIC_RELEASE);
  }
  // The loop matters because a futex wait can return early, and this thread must not go back to
  // the code that faulted.
  for (;;) futexWait(&gForever, 0, -1);
}

bool fnc_raw_watchdog_stack_recorded() { return __atomic_load_n(&gWatchdogStacksPublished, __ATOMIC_ACQUIRE) >= 1; }

void* fnc_raw_watchdog_main(void*) {
  recordWatchdogStack(0);
  for (;;) {
    uint32_t armed = __atomic_load_n(&gArmed, __ATOMIC_ACQUIRE);
    if (armed == 2) break;
    // The kernel compares the word with armed before sleeping, so a change just before the wait is
    // not missed. In state 1 the wait has a limit, as the arming thread may be stopped between its
    // two stores.
    futexWait(&gArmed, armed, armed == 1 ? 1000000 : -1);
  }
  recordWatchdogStack(1);
  // Counted from the moment of arming, so a watchdog that wakes late does not give the capture
  // extra time.
  int64_t deadline = gArmedAt + gSetup.watchdogLimitNs;
  for (;;) {
    // Recomputed on each pass, since nanosleep may return early. With 2,500,000,000 ns left the
    // pause is 2 s and 500,000,000 ns.
    int64_t left = deadline - monotonicNanoseconds();
    if (left <= 0) break;
    struct timespec pause {
      static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)
    };
    nanosleep(&pause, nullptr);
  }
  writeStderr("[Fennic] The crash capture did not end the process in time; ending it now.\n");
  fnc_raw_end_process();
}

void fnc_raw_end_process() {
  // gEndSignal counts only in state 2; before that it may be half set up, so SIGABRT is used.
  int signo = __atomic_load_n(&gArmed, __ATOMIC_ACQUIRE) == 2 ? gEndSignal : SIGABRT;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  // raise signals the calling thread, so it is this thread's mask that counts. The watchdog blocks
  // every signal, and a handler normally runs with its own signal blocked.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  // Reached when the signal's default action does not end the process. The status follows the
  // shell's convention, for example 128 + 6 = 134 for SIGABRT.
  _exit(128 + signo);
}

size_t fnc_raw_file_name(int32_t pid, char* buffer, size_t size) {
  SafeWriter w;
  w.buffer = buffer;
  // One byte is held back for the terminating null. The returned length leaves it out: process
  // 4321 gives 21 + 4 = 25.
  w.capacity = size ? size - 1 : 0;
  w.put("fennic-data-RawCrash-");
  w.putDec(pid);
  if (size) buffer[w.used] = 0;
  return w.used;
}
