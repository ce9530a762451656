#include "crashreport/rawdump/Unwind.h"

#include <setjmp.h>
#include <signal.h>
#include <unwind.h>

namespace {

struct Walk {
  uint64_t targetIp;     // the interrupted instruction, or 0
  uint64_t stackPointer; // without a target: the first frame above this one starts the list
  uint64_t* frames;
  int capacity;
  int count;
  int skipped;
  uint64_t lastCfa;
};

// Frames of the handler and of the unwinder itself that may come before the interrupted one.
constexpr int kMaxLeadingFrames = 64;

_Unwind_Reason_Code step(struct _Unwind_Context* context, void* argument) {
  Walk* w = static_cast<Walk*>(argument);
  int beforeInstruction = 0;
  uint64_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
  uint64_t cfa = _Unwind_GetCFA(context);
  if (w->count == 0) {
    bool start = w->targetIp ? ip == w->targetIp : cfa > w->stackPointer;
    if (!start) return ++w->skipped > kMaxLeadingFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
  } else if (ip == 0 || cfa <= w->lastCfa) {
    return _URC_END_OF_STACK;  // a frame that is not above the last one: a loop or a broken table
  }
  w->lastCfa = cfa;
  w->frames[w->count++] = ip;
  return w->count >= w->capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// One guard per thread: where a fault inside the walk returns to. Initial-exec storage, so that
// reaching it never calls into the loader.
struct Guard {
  sigjmp_buf resume;
  volatile int active;
};
__thread Guard tGuard __attribute__((tls_model("initial-exec")));

}  // namespace

void fnc_unwind_prepare() {
  uint64_t frames[4];
  fnc_unwind_frames(nullptr, 0, frames, 4);
}

int fnc_unwind_frames(const ucontext_t* uc, uint64_t stackPointer, uint64_t* frames, int capacity) {
  if (!frames || capacity <= 0) return 0;
  Walk walk{};
  walk.targetIp = uc ? static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
  walk.stackPointer = stackPointer;
  walk.frames = frames;
  walk.capacity = capacity;
  if (uc && walk.targetIp == 0) return 0;
  // A fault inside the walk must reach the handler even while the signal that is being handled is
  // one of the fault signals (it is blocked during its own handler).
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  sigaddset(&faults, SIGILL);
  sigaddset(&faults, SIGFPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  if (sigsetjmp(tGuard.resume, 1) != 0) {
    tGuard.active = 0;  // the mask was put back by the jump
    return 0;
  }
  tGuard.active = 1;
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
  _Unwind_Backtrace(step, &walk);
  tGuard.active = 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return walk.count;
}

void fnc_unwind_recover() {
  if (!tGuard.active) return;
  tGuard.active = 0;
  siglongjmp(tGuard.resume, 1);
}
