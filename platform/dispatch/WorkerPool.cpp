#include "platform/dispatch/WorkerPool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/dispatch/BriefLock.h"
#include "platform/dispatch/ThreadHook.h"
#include "platform/exception/Exception.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace platform::dispatch::detail {
namespace {

thread_local bool tlsWorker = false;

// The pool's own scheduling uses real time on purpose: it is not a timed wait of the system, and a
// virtual clock that stands still must not stop the pool from growing or workers from retiring.
constexpr auto kStallCheck = std::chrono::milliseconds(20);
constexpr auto kIdleRetire = std::chrono::seconds(5);
constexpr size_t kHardLimit = 512;
// A worker that runs out of jobs looks for the next one this long before it sleeps (one worker at a
// time), so that a hand-off to the pool right after another costs no wake-up.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr size_t kMaxSpinning = 1;

// The processors this process may run on (its affinity mask, which a container or taskset narrows),
// else the machine's.
size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
 public:
  Pool() : softLimit_(std::max<size_t>(4, usableProcessors())) {
    std::thread([this] { watchdog(); }).detach();
  }

  void submit(std::function<void()> job) {
    bool wakeWorker = false, wakeWatchdog = false;
    {
      std::lock_guard g(mutex_);
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_release);
      // A spinning worker takes the job without being woken; the others need a wake-up.
      size_t ready = idle_ + spinning_;
      if (jobs_.size() > ready && workers_ - blocked_ < softLimit_) spawnLocked();
      wakeWorker = idle_ > 0 && jobs_.size() > spinning_;
      wakeWatchdog = jobs_.size() > ready;
    }
    // Woken after the lock is let go, so the worker does not wake only to wait for it.
    if (wakeWorker) workCv_.notify_one();
    if (wakeWatchdog) watchCv_.notify_one();
  }

  void enterBlocking() {
    std::lock_guard g(mutex_);
    ++blocked_;
    if (jobs_.size() > idle_ && workers_ - blocked_ < softLimit_) spawnLocked();
  }

  void exitBlocking() {
    std::lock_guard g(mutex_);
    --blocked_;
  }

 private:
  void spawnLocked() {
    if (workers_ >= kHardLimit) return;
    ++workers_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      --workers_;  // out of threads: the existing workers carry on
    }
  }

  void work() {
    runThreadStartHook();
    tlsWorker = true;
    const pid_t tid = pid_t(::syscall(SYS_gettid));
    // Set while this worker runs a job: once it has returned, a wait for the pool's own lock is not
    // a job that blocks.
    std::atomic<bool> inJob{false};
    std::unique_lock l(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_relaxed);
        ++progress_;
        inJob.store(true, std::memory_order_relaxed);
        busy_.emplace(tid, &inJob);
        l.unlock();
        job();
        job = nullptr;  // destroy captures outside the lock
        // Seen by the watchdog before this worker can sleep on the lock below.
        inJob.store(false, std::memory_order_seq_cst);
        l.lock();
        busy_.erase(tid);
        continue;
      }
      if (spinning_ < kMaxSpinning) {
        // Looks for a new job for a short while before sleeping: a job handed over meanwhile
        // (the next step of a chain of hand-offs, an answer) starts without a wake-up.
        ++spinning_;
        l.unlock();
        spinForJob();
        // The submitter that woke the spin still holds the lock for a moment.
        lockBriefly(l);
        --spinning_;
        if (!jobs_.empty()) continue;
      }
      ++idle_;
      bool woke = workCv_.wait_for(l, kIdleRetire, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woke) break;
    }
    --workers_;
  }

  // Between looks the worker yields its processor: a thread that waits for it (the peer of a
  // round trip on the same processor, the thread that is about to hand the next job over) runs
  // first, where spinning in place would keep it off that processor until the spin ends.
  void spinForJob() const {
    auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned n = 0;; ++n) {
      if (queued_.load(std::memory_order_acquire) > 0) return;
      ::sched_yield();
      if ((n & 7) == 7 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  // Starts a worker when jobs wait, nobody has taken one for a while and a busy worker is blocked
  // in something the pool cannot see (a read from a pipe, a foreign lock): the kernel says it
  // sleeps. Workers that compute keep their processors; more threads would only share them.
  void watchdog() {
    runThreadStartHook();
    std::unique_lock l(mutex_);
    for (;;) {
      watchCv_.wait(l, [&] { return jobs_.size() > idle_ + spinning_; });
      uint64_t seen = progress_;
      watchCv_.wait_for(l, kStallCheck, [&] { return jobs_.size() <= idle_ + spinning_ || progress_ != seen; });
      if (jobs_.size() > idle_ + spinning_ && progress_ == seen) {
        if (workers_ - blocked_ < softLimit_ || anyBusyWorkerSleeps()) spawnLocked();
        else watchCv_.wait_for(l, kStallCheck);  // all computing: look again later
      }
    }
  }

  bool anyBusyWorkerSleeps() const {
    for (const auto& [tid, inJob] : busy_) {
      if (!inJob->load(std::memory_order_relaxed)) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      const char* close = std::strrchr(buf, ')');
      const bool asleep = close && close[1] == ' ' && (close[2] == 'S' || close[2] == 'D');
      // A worker whose job returned meanwhile sleeps on the pool's lock, which the watchdog holds:
      // only a sleep seen while its job still runs counts. Holding the lock, the watchdog knows
      // the worker has not started another job since.
      if (asleep && inJob->load(std::memory_order_seq_cst)) return true;
    }
    return false;
  }

  const size_t softLimit_;
  std::mutex mutex_;
  std::condition_variable workCv_;
  std::condition_variable watchCv_;
  std::deque<std::function<void()>> jobs_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  size_t spinning_ = 0;  // workers looking for a job before they sleep
  size_t blocked_ = 0;
  std::atomic<size_t> queued_{0};  // jobs_.size(), for the spinning worker
  uint64_t progress_ = 0;
  std::map<pid_t, const std::atomic<bool>*> busy_;  // workers running a job, and whether it still runs
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: detached workers use it until the process ends
  return *p;
}

}  // namespace

void submitToPool(std::function<void()> job) { pool().submit(std::move(job)); }

bool onPoolWorker() { return tlsWorker; }

BlockingScope::BlockingScope() : active_(tlsWorker) {
  if (active_) pool().enterBlocking();
}

BlockingScope::~BlockingScope() {
  if (active_) pool().exitBlocking();
}

void reportUncaught(const char* where, const std::string& label) {
  std::string what = "unknown exception";
  platform::escapeIfPlatformException();  // the platform's exceptions end the process
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "dispatch: uncaught exception in %s on queue \"%s\": %s\n", where, label.c_str(),
               what.c_str());
}

}  // namespace platform::dispatch::detail
