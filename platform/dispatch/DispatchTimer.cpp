#include "platform/dispatch/DispatchTimer.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
  State(Queue q, Duration i, Duration l, Block h)
      : queue(std::move(q)), interval(i), leeway(l), handler(std::move(h)) {}

  // A tick is due: hand the handler to the queue unless a run is still outstanding, then arm the
  // next tick after the present time.
  void tick() {
    std::lock_guard g(mutex);
    tickLocked();
  }

  void tickLocked() {
    entry = 0;
    if (cancelled) return;
    if (!inFlight) {
      inFlight = true;
      queue.async([self = shared_from_this()] { self->runHandler(); });
    }
    if (interval.count() <= 0) return;  // one shot
    auto now = clock::now();
    next += interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    armLocked();
  }

  void armLocked() {
    entry = detail::scheduleAt(next, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void runHandler() {
    std::lock_guard running(runMutex);
    {
      std::lock_guard g(mutex);
      inFlight = false;
      if (cancelled) return;
    }
    handlerThread = std::this_thread::get_id();
    try {
      handler();
    } catch (...) {
      detail::reportUncaught("a timer handler", queue.label());
    }
    handlerThread = std::thread::id();
  }

  const Queue queue;
  const Duration interval;
  const Duration leeway;
  const Block handler;

  std::mutex mutex;
  bool started = false;
  bool cancelled = false;
  bool inFlight = false;
  clock::TimePoint next;
  uint64_t entry = 0;

  std::mutex runMutex;  // held while the handler runs
  std::atomic<std::thread::id> handlerThread{};
};

DispatchTimer::DispatchTimer(Queue queue, Duration interval, Duration leeway, Block handler)
    : state_(std::make_shared<State>(std::move(queue), interval, leeway, std::move(handler))) {}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::start() {
  // The scheduler subscribes to the clock when it is made; made here, outside the timer's lock,
  // the clock's lock is never taken under it (a clock that changes calls into timers under its own).
  detail::startScheduler();
  std::lock_guard g(state_->mutex);
  if (state_->started || state_->cancelled) return;
  state_->started = true;
  // The first tick is due at once: the handler is on its queue when start() returns.
  state_->next = clock::now();
  state_->tickLocked();
}

void DispatchTimer::cancel() {
  uint64_t entry;
  {
    std::lock_guard g(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    entry = std::exchange(state_->entry, 0);
  }
  if (entry) detail::cancelScheduled(entry);
  // Wait for a handler running on another thread; from the handler itself, just return.
  if (state_->handlerThread.load() != std::this_thread::get_id()) {
    detail::BlockingScope blocking;
    std::lock_guard running(state_->runMutex);
  }
}

bool DispatchTimer::isCancelled() const {
  std::lock_guard g(state_->mutex);
  return state_->cancelled;
}

Duration DispatchTimer::interval() const { return state_->interval; }
Duration DispatchTimer::leeway() const { return state_->leeway; }

}  // namespace platform::dispatch
