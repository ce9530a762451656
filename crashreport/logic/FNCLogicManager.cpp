/*
 * Runs jobs one at a time from a priority-ordered list, and gives a crash job a thread of its own
 * while its caller waits. addLogic queues under the state mutex, and pumpLocked hands the front
 * job to a serial dispatch queue; the job's finish observer then frees the slot and pumps again.
 * executeEmergencyLogic cancels what is waiting, bypasses the slot and blocks on a Signal for up
 * to two seconds. A watchdog thread sleeps in poll on an eventfd, times an arming and runs the
 * abort action if the enable flag is still set. Job state and abort action have separate mutexes,
 * while arming uses atomics.
 */
#include "crashreport/logic/FNCLogicManager.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "crashreport/env/FNCDiagnostics.h"
#include "platform/dispatch/Queue.h"

namespace fennic {

namespace pclock = platform::clock;

namespace {

std::mutex gInstalledMutex;
std::shared_ptr<FNCLogicManager> gInstalled;

// A flag a thread waits for on the platform clock.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard g(mutex);
    set = true;
    cv.notify_all();
  }
  bool waitUntil(pclock::TimePoint deadline) {
    std::unique_lock l(mutex);
    return pclock::waitUntil(l, cv, deadline, [&] { return set; });
  }
};

}  // namespace

// The disposition is reset before the unblocking, so a SIGABRT already pending on this thread
// meets the default action and not an installed handler. The mask change covers the calling
// thread, which is where abort raises the signal.
void FNCAbortProcess() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  abort();
}

struct FNCLogicManager::State : std::enable_shared_from_this<State> {
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::deque<std::shared_ptr<FNCAbstractLogic>> pending;  // by priority, then arrival
  std::shared_ptr<FNCAbstractLogic> running;
  // Also the number the next job gets: the first is 0, and refused or null jobs do not advance it.
  uint64_t count = 0;
  int qos = FNCQualityOfServiceUtility;
  platform::dispatch::Queue queue = platform::dispatch::Queue::serial(std::string(FNCOperationQueueName));

  // The watchdog.
  std::mutex watchdogMutex;
  std::condition_variable watchdogCv;
  std::thread watchdog;
  std::atomic<int> armFd{-1};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> armings{0};
  std::atomic<uint64_t> rounds{0};
  std::function<void()> abortAction = [] { FNCAbortProcess(); };

  void prepareLocked(const std::shared_ptr<FNCAbstractLogic>& job) {
    job->setLogicNumber(count);
    std::weak_ptr<FNCAbstractLogic> weak = job;
    job->setCompletionBlock([weak] {
      auto j = weak.lock();
      if (!j) return;
      FNC_LOG_DEBUG("[Fennic][Debug] Logic complete: %@", j->description());
      if (auto e = j->error())
        FNC_LOG_DEBUG("[Fennic][Debug] excute logic error %@ %@ %@ #%@", e->localizedDescription(),
                      j->isCancelled() ? "YES" : "NO", j->isFinished() ? "YES" : "NO", j->logicNumber());
    });
  }

  void pumpLocked() {
    if (running || pending.empty()) return;
    running = std::move(pending.front());
    pending.pop_front();
    std::weak_ptr<State> weak = weak_from_this();
    running->setFinishObserver([weak](FNCAbstractLogic& job) {
      if (auto s = weak.lock()) s->finished(job);
    });
    // The copy keeps the job alive after finished() drops the slot's reference. Returning from
    // start() does not free the slot: a job may finish later, on another thread.
    queue.async([job = running] {
      try {
        job->start();
      } catch (const std::exception& e) {
        FNC_LOG_ALWAYS("[Fennic][Error] logic %@ failed: %@", job->description(), e.what());
        // Without finish() a job that threw would hold the slot and the queue would stop; one that
        // had already finished must not be finished twice.
        if (!job->isFinished()) {
          job->setError(FNCAbstractLogic::errorWithDescription(e.what()));
          job->finish();
        }
      }
    });
  }

  void finished(FNCAbstractLogic& job) {
    std::lock_guard g(mutex);
    if (running.get() == &job) running.reset();
    pumpLocked();
    if (!running && pending.empty()) idle.notify_all();
  }

  std::atomic<bool> enableAbortAction{true};
  std::atomic<uint64_t> abortTimeout{5};

  void runWatchdog() {
    const int fd = armFd.load();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      if (stopping) return;
      uint64_t n;
      if (::read(fd, &n, sizeof n) != sizeof n) continue;
      const uint64_t seconds = abortTimeout.load();
      // The deadline is fixed before armings goes up, so whoever sees the new count can advance a
      // virtual clock and be sure the whole advance counts towards this wait.
      const auto deadline = pclock::now() + pclock::seconds(double(seconds));
      armings += n;
      {
        std::unique_lock l(watchdogMutex);
        pclock::waitUntil(l, watchdogCv, deadline, [&] { return stopping.load(); });
      }
      if (stopping) return;
      // Armings that came during the wait belonged to it.
      while (::read(fd, &n, sizeof n) == sizeof n) armings += n;
      // The flag is read at the deadline, not at the arming, so clearing it during the wait is
      // enough to keep the process running.
      if (enableAbortAction.load(std::memory_order_relaxed)) {
        std::function<void()> action;
        {
          // Copied under the lock and called outside it, so the action can run long or call
          // setAbortAction without a deadlock.
          std::lock_guard g(watchdogMutex);
          action = abortAction;
        }
        FNC_LOG_ALWAYS("[Fennic][Error] the crash report did not finish in %@ s: the process ends", seconds);
        action();
      }
      ++rounds;
    }
  }
};

FNCLogicManager& FNCLogicManager::sharedManager() {
  {
    std::lock_guard g(gInstalledMutex);
    if (gInstalled) return *gInstalled;
  }
  static FNCLogicManager* m = new FNCLogicManager();  // lives for the process
  return *m;
}

void FNCLogicManager::install(std::shared_ptr<FNCLogicManager> manager) {
  std::lock_guard g(gInstalledMutex);
  gInstalled = std::move(manager);
}

FNCLogicManager::FNCLogicManager() : state_(std::make_shared<State>()) {}

FNCLogicManager::~FNCLogicManager() {
  {
    std::lock_guard g(state_->mutex);
    state_->pending.clear();
  }
  if (state_->watchdog.joinable()) {
    // Set before both wake-ups: the write ends a poll, the notify ends a timed wait. Taking
    // watchdogMutex in between closes the gap where the watchdog has tested stopping but is not
    // yet asleep. The join comes before the close, so the descriptor is not closed under a reader.
    state_->stopping = true;
    uint64_t one = 1;
    ssize_t w = ::write(state_->armFd.load(), &one, sizeof one);
    (void)w;
    {
      std::lock_guard g(state_->watchdogMutex);
      state_->watchdogCv.notify_all();
    }
    state_->watchdog.join();
    ::close(state_->armFd.exchange(-1));
  }
}

void FNCLogicManager::addLogic(const std::shared_ptr<FNCAbstractLogic>& logic) {
  if (!logic) {
    FNC_LOG_DEBUG("[Fennic][Debug] Logic Manager | try to add invalid logic");
    return;
  }
  std::lock_guard g(state_->mutex);
  // The running job counts too: 199 waiting and one running refuse the next. A refused job gets no
  // number and no completion block.
  if (state_->pending.size() + (state_->running ? 1 : 0) >= kMaxOperationCount) {
    FNC_LOG_ALWAYS("[Fennic][Error] Max operation count reached !");
    return;
  }
  state_->prepareLocked(logic);
  FNC_LOG_DEBUG("[Fennic][Debug] add operation before: %@!", logic->description());
  // The strict comparison puts a job behind its equals: with high, normal-1 and low waiting,
  // normal-2 stops at low and goes in before it.
  auto at = std::find_if(state_->pending.begin(), state_->pending.end(),
                         [&](const auto& p) { return p->queuePriority() < logic->queuePriority(); });
  state_->pending.insert(at, logic);
  state_->pumpLocked();
  FNC_LOG_DEBUG("[Fennic][Debug] add operation after: %@!", logic->description());
  ++state_->count;
}

void FNCLogicManager::executeEmergencyLogic(const std::shared_ptr<FNCAbstractLogic>& logic) {
  if (!logic) return;
  FNC_LOG_DEBUG("[Fennic][Debug] Execute Emergency Logic %@ %@ %@", logic->description(), logic->logicNumber(),
                "thread " + std::to_string(gettid()));
  {
    std::lock_guard g(state_->mutex);
    for (auto& p : state_->pending) p->cancel();
    if (state_->running) state_->running->cancel();  // a running job leaves itself alone
    state_->qos = FNCQualityOfServiceUserInteractive;
    state_->prepareLocked(logic);
    ++state_->count;
  }
  logic->setQueuePriority(FNCQueuePriorityVeryHigh);
  // Enabled, then armed, and both before the job starts, so a job that has to run inline below is
  // timed as well.
  setEnableAbortAction(true);
  abortAfterSendingReportIfNeed();

  // Shared with the observer, because a job that outlasts the wait raises it after this method has
  // returned.
  auto done = std::make_shared<Signal>();
  logic->setFinishObserver([done](FNCAbstractLogic&) { done->raise(); });
  const pclock::TimePoint begin = pclock::now();
  try {
    std::thread([logic] { logic->start(); }).detach();
  } catch (const std::system_error&) {
    logic->start();  // no thread to be had: run it here, the wait below stays bounded
  }
  FNC_LOG_DEBUG("[Fennic][Debug] Logic: %@", logic->description());
  auto pendingJob = [&] { return logic->isExecuting() || !logic->isFinished(); };
  for (int i = 0; i < 2 && pendingJob(); ++i) {
    FNC_LOG_DEBUG("[Fennic][Debug] block mainthread 1s for instant crash reporting %@", logic->description());
    // Both deadlines count from begin, at 1 s and 2 s, so an early or late first wake-up does not
    // stretch the total.
    done->waitUntil(begin + pclock::seconds(double(i + 1)));
  }
  if (pendingJob()) {
    FNC_LOG_DEBUG("[Fennic][Info] Instant Report Timeout! Abort!");
    logic->cancel();
  }
  setEnableAbortAction(false);
}

void FNCLogicManager::prepareAbortWatchdog() {
  std::lock_guard g(state_->watchdogMutex);
  if (state_->watchdog.joinable()) return;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    FNC_LOG_ALWAYS("[Fennic][Error] no abort timer: eventfd failed (errno %@)", errno);
    return;
  }
  // Stored before the thread starts, because runWatchdog loads it once on entry.
  state_->armFd = fd;
  state_->watchdog = std::thread([s = state_.get()] { s->runWatchdog(); });
}

void FNCLogicManager::abortAfterSendingReportIfNeed() {
  if (state_->abortTimeout.load() == 0) return;
  int fd = state_->armFd.load();
  if (fd < 0) {
    prepareAbortWatchdog();
    fd = state_->armFd.load();
    if (fd < 0) return;
  }
  // The eventfd adds written values up, so two armings before the watchdog reads come back as n =
  // 2 and share one wait.
  uint64_t one = 1;
  ssize_t w = ::write(fd, &one, sizeof one);  // async-signal-safe
  (void)w;
}

uint64_t FNCLogicManager::count() const {
  std::lock_guard g(state_->mutex);
  return state_->count;
}

size_t FNCLogicManager::operationCount() const {
  std::lock_guard g(state_->mutex);
  return state_->pending.size() + (state_->running ? 1 : 0);
}

int FNCLogicManager::qualityOfService() const {
  std::lock_guard g(state_->mutex);
  return state_->qos;
}

bool FNCLogicManager::waitUntilAllFinished(pclock::Duration timeout) {
  std::unique_lock l(state_->mutex);
  return pclock::waitFor(l, state_->idle, timeout, [&] { return !state_->running && state_->pending.empty(); });
}

void FNCLogicManager::setAbortAction(std::function<void()> action) {
  std::lock_guard g(state_->watchdogMutex);
  state_->abortAction = std::move(action);
}

uint64_t FNCLogicManager::watchdogArmings() const { return state_->armings.load(); }
uint64_t FNCLogicManager::watchdogRounds() const { return state_->rounds.load(); }

bool FNCLogicManager::enableAbortAction() const { return state_->enableAbortAction.load(std::memory_order_relaxed); }

void FNCLogicManager::setEnableAbortAction(bool enable) {
  state_->enableAbortAction.store(enable, std::memory_order_relaxed);
}

uint64_t FNCLogicManager::abortAfterCrashTimeout() const { return state_->abortTimeout.load(); }

void FNCLogicManager::setAbortAfterCrashTimeout(uint64_t seconds) { state_->abortTimeout = seconds; }

}  // namespace fennic
