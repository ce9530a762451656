#include "platform/runloop/RunLoop.h"

#include "platform/exception/Exception.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/CallGate.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ThreadHook.h"

namespace platform::runloop {

struct Timer::State {
  std::weak_ptr<RunLoop::Impl> loop;
  Duration interval;
  bool repeats;
  std::function<void(const Timer&)> fn;
  uint64_t seq = 0;
  TimePoint next;  // guarded by the loop's mutex
  std::atomic<bool> valid{true};
  dispatch::CallGate gate;
};

struct FdSource::State {
  std::weak_ptr<RunLoop::Impl> loop;
  int fd;
  std::function<void(unsigned)> fn;
  uint64_t id = 0;
  unsigned events = kFdReadable;  // guarded by the loop's mutex
  std::atomic<bool> valid{true};
  dispatch::CallGate gate;
};

struct Observer::State {
  std::weak_ptr<RunLoop::Impl> loop;
  unsigned activities;
  bool repeats;
  int order;
  uint64_t seq = 0;
  std::function<void(const Observer&, RunLoopActivity)> fn;
  std::atomic<bool> valid{true};
};

namespace {
// The loop whose run() or runUntil() the calling thread is in (the innermost one).
thread_local const RunLoop::Impl* tlsRunning = nullptr;

// Timers are made and let go of at a high rate (a network transfer arms a zero-delay timer and an
// idle timer for each exchange): a few blocks of a timer's size are kept per thread for the next
// timer rather than given back to the heap. The list is a plain array, usable until the thread
// ends; its release, at the thread's end, frees the blocks and sends later ones to the heap.
struct KeptTimerBlocks {
  static constexpr int kMost = 8;
  void* blocks[kMost];
  int count = 0;
  bool released = false;
};
thread_local KeptTimerBlocks tlsTimerBlocks;
struct KeptTimerBlocksRelease {
  ~KeptTimerBlocksRelease() {
    while (tlsTimerBlocks.count > 0) ::operator delete(tlsTimerBlocks.blocks[--tlsTimerBlocks.count]);
    tlsTimerBlocks.released = true;
  }
};
thread_local KeptTimerBlocksRelease tlsTimerBlocksRelease;

// For allocate_shared: one block holds a timer's state and its counts.
template <class T>
struct TimerAllocator {
  using value_type = T;
  TimerAllocator() = default;
  template <class U>
  TimerAllocator(const TimerAllocator<U>&) {}
  T* allocate(size_t n) {
    auto& kept = tlsTimerBlocks;
    if (n == 1 && kept.count > 0) return static_cast<T*>(kept.blocks[--kept.count]);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    auto& kept = tlsTimerBlocks;
    if (n == 1 && !kept.released && kept.count < KeptTimerBlocks::kMost) {
      // Made on the first block a thread keeps (a thread may only ever let go of timers made on
      // others), so that the thread's end frees what it kept.
      (void)&tlsTimerBlocksRelease;
      kept.blocks[kept.count++] = p;
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const TimerAllocator<U>&) const { return true; }
};

uint32_t epollEvents(unsigned events) {
  return ((events & kFdReadable) ? uint32_t(EPOLLIN) : 0u) | ((events & kFdWritable) ? uint32_t(EPOLLOUT) : 0u);
}
}  // namespace

namespace {
void report(const char* what) {
  platform::escapeIfPlatformException();  // the platform's exceptions end the process
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runloop: uncaught exception in %s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "runloop: uncaught exception in %s\n", what);
  }
}
}  // namespace

struct RunLoop::Impl : std::enable_shared_from_this<RunLoop::Impl> {
  explicit Impl(bool main) : isMain(main) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd < 0 || evfd < 0) throw std::system_error(errno, std::generic_category(), "runloop: epoll/eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // id 0 is the wake-up descriptor
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev) != 0)
      throw std::system_error(errno, std::generic_category(), "runloop: epoll_ctl");
    // A change of time (a virtual clock advanced, the clock swapped) may make a timer due.
    timeChange = clock::onTimeChange([this] { wakeUp(true); });
  }

  ~Impl() {
    timeChange.reset();
    close(evfd);
    close(epfd);
  }

  // One write wakes the loop however many callers ask before it has drained the counter: the loop
  // clears the flag before it reads the counter and only then takes the performed blocks, so a
  // caller that finds the flag set has its block taken by that pass.
  //
  // The loop's own thread, inside a run, needs no write: it is not waiting. What it gives the loop
  // that the wait looks at anyway (a block, a main-queue block, a timer, a stop, a change of time)
  // needs nothing more; for anything else (RunLoop::wakeUp: a run's condition, a source of its
  // own, which the loop cannot see) it marks that its next wait must not sleep. A timer that a
  // pass adds and fires itself thus costs no empty wait after the pass.
  void wakeUp(bool seenByTheWait = false) {
    if (tlsRunning == this) {
      if (!seenByTheWait) ownWake = true;
      return;
    }
    if (wakePending.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    ssize_t n = write(evfd, &one, sizeof one);
    (void)n;  // a full counter (EAGAIN) already means "wake up"
  }

  void removeTimer(const std::shared_ptr<Timer::State>& t) {
    std::lock_guard g(mutex);
    timers.erase(std::remove(timers.begin(), timers.end(), t), timers.end());
  }

  void removeObserver(const std::shared_ptr<Observer::State>& o) {
    std::lock_guard g(mutex);
    auto it = std::remove(observers.begin(), observers.end(), o);
    if (it != observers.end()) {
      observers.erase(it, observers.end());
      observerCount = observers.size();
    }
  }

  void notifyObservers(RunLoopActivity activity) {
    if (observerCount.load(std::memory_order_acquire) == 0) return;
    std::vector<std::shared_ptr<Observer::State>> called;
    {
      std::lock_guard g(mutex);
      for (auto& o : observers)
        if (o->activities & activity) called.push_back(o);  // kept sorted by order, then seq
    }
    for (auto& o : called) {
      if (!o->valid) continue;
      if (!o->repeats) {
        o->valid = false;
        removeObserver(o);
      }
      try {
        o->fn(Observer(o), activity);
      } catch (...) {
        report("a run-loop observer");
      }
      if (!o->repeats) o->fn = nullptr;
    }
  }

  void removeSource(const std::shared_ptr<FdSource::State>& s) {
    std::lock_guard g(mutex);
    if (sources.erase(s->id)) epoll_ctl(epfd, EPOLL_CTL_DEL, s->fd, nullptr);
  }

  // One pass over performed blocks, the main queue and due timers.
  void runPending() {
    std::vector<std::function<void()>> blocks;
    {
      std::lock_guard g(mutex);
      blocks.swap(performs);
    }
    for (auto& b : blocks) {
      try {
        b();
      } catch (...) {
        report("a performed block");
      }
    }
    blocks.clear();
    {
      std::lock_guard g(mutex);
      if (performs.empty()) performs.swap(blocks);  // its room serves the next turn's blocks
    }
    if (isMain && dispatch::mainQueueDriver() == driver.get()) dispatch::drainMainQueue();
    fireTimers();
  }

  void fireTimers() {
    std::vector<std::shared_ptr<Timer::State>>& due = dueTimers;
    due.clear();  // (empty already, unless a pass was cut short by an exception)
    {
      std::lock_guard g(mutex);
      auto now = clock::now();
      for (auto& t : timers)
        if (t->next <= now) due.push_back(t);
      std::sort(due.begin(), due.end(), [](auto& a, auto& b) {
        return a->next != b->next ? a->next < b->next : a->seq < b->seq;
      });
      for (auto& t : due) {
        if (t->repeats && t->interval.count() > 0) {
          t->next += t->interval;
          if (t->next <= now) t->next += ((now - t->next) / t->interval + 1) * t->interval;
        } else {
          timers.erase(std::remove(timers.begin(), timers.end(), t), timers.end());
        }
      }
    }
    for (auto& t : due) {
      // Invalidated by an earlier callback of this pass or by another thread: the gate is shut.
      dispatch::CallGate::Pass pass(t->gate);
      if (!pass) continue;
      try {
        t->fn(Timer(t));
      } catch (...) {
        report("a timer");
      }
      if (!(t->repeats && t->interval.count() > 0)) t->valid = false;  // a one-shot timer is done
      if (!t->valid || !t->gate.isOpen()) t->fn = nullptr;
    }
    due.clear();  // holds no timer past its pass; the room serves the next one
  }

  // Milliseconds epoll may sleep: until the earliest timer or the deadline; -1 for ever.
  int timeoutMs(TimePoint deadline) {
    TimePoint wake = deadline;
    if (std::exchange(ownWake, false)) return 0;
    {
      std::lock_guard g(mutex);
      if (!performs.empty() || stopRequested) return 0;
      for (auto& t : timers) wake = std::min(wake, t->next);
    }
    if (isMain && dispatch::mainQueueHasPending() && dispatch::mainQueueDriver() == driver.get()) return 0;
    auto c = clock::current();
    if (wake == TimePoint::max()) return -1;
    auto now = c->now();
    if (wake <= now) return 0;
    if (c->isVirtual()) return -1;  // the clock's change wakes us
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return int(std::min<int64_t>(ms, 24 * 3600 * 1000));
  }

  // The loop's own wait, framed by "before waiting" and "after waiting". The time-out is taken
  // after the observers of "before waiting", which may have given the loop work.
  void waitAndDispatch(TimePoint deadline) {
    notifyObservers(kRunLoopBeforeWaiting);
    dispatchEvents(timeoutMs(deadline), true);
  }

  // observe: the wait is this loop's own ("after waiting" is reported after it).
  void dispatchEvents(int timeout, bool observe) {
    epoll_event events[32];
    int n = epoll_wait(epfd, events, 32, timeout);
    if (observe) notifyObservers(kRunLoopAfterWaiting);
    if (n < 0) return;  // EINTR: just turn again
    std::vector<std::pair<std::shared_ptr<FdSource::State>, unsigned>>& ready = readySources;
    ready.clear();
    {
      std::lock_guard g(mutex);
      for (int i = 0; i < n; ++i) {
        if (uint64_t(events[i].data.u64) == 0) {
          uint64_t count;
          ssize_t r = read(evfd, &count, sizeof count);  // one read takes the whole counter
          (void)r;
          // Only once the counter is drained: a wake-up written between a clear and the read would
          // be drained with the mark left set, and every later wake-up would then skip its write
          // and leave the loop asleep. One that comes after the read but before the clear skips
          // its write safely: this turn has not yet looked at what it was woken for.
          wakePending.store(false, std::memory_order_release);
          continue;
        }
        uint64_t id = events[i].data.u64;  // epoll_event is packed: read its members by value
        auto it = sources.find(id);
        if (it == sources.end()) continue;
        uint32_t e = events[i].events;
        unsigned what = 0;
        if (e & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) what |= kFdReadable;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) what |= kFdWritable;
        if (what) ready.emplace_back(it->second, what);
      }
    }
    for (auto& [s, what] : ready) {
      dispatch::CallGate::Pass pass(s->gate);
      if (!pass) continue;
      try {
        s->fn(what);
      } catch (...) {
        report("an fd source");
      }
      if (!s->gate.isOpen()) s->fn = nullptr;  // removed by its own callback
    }
    ready.clear();
  }

  bool runUntil(const std::function<bool()>& pred, TimePoint deadline) {
    auto self = std::this_thread::get_id();
    std::thread::id none;
    if (!runner.compare_exchange_strong(none, self))
      throw std::logic_error(none == self ? "runloop: run() re-entered from its own callback"
                                          : "runloop: run() while another thread runs the loop");
    struct Release {
      Impl& loop;
      const Impl* outer;
      ~Release() {
        loop.notifyObservers(kRunLoopExit);
        tlsRunning = outer;
        loop.runner = std::thread::id();
      }
    } release{*this, std::exchange(tlsRunning, this)};
    if (isMain) installDriver();
    notifyObservers(kRunLoopEntry);
    for (;;) {
      notifyObservers(kRunLoopBeforeTimers);
      notifyObservers(kRunLoopBeforeSources);
      runPending();
      {
        std::lock_guard g(mutex);
        if (stopRequested) {
          stopRequested = false;
          return false;
        }
      }
      if (pred && pred()) return true;
      if (clock::now() >= deadline) return true;
      waitAndDispatch(deadline);
    }
  }

  struct Driver final : dispatch::MainQueueDriver {
    Impl* loop;
    explicit Driver(Impl* l) : loop(l) {}
    void mainQueueHasWork() override { loop->wakeUp(true); }
  };
  bool installDriver() { return driver && dispatch::installMainQueueDriverIfNone(driver.get()); }

  const bool isMain;
  std::unique_ptr<Driver> driver;  // the main loop's
  int epfd = -1;
  int evfd = -1;
  std::atomic<bool> wakePending{false};  // a write to evfd is on its way or unread
  bool ownWake = false;  // the running thread woke its own loop: its next wait does not sleep
  std::mutex mutex;
  std::vector<std::shared_ptr<Timer::State>> timers;
  std::map<uint64_t, std::shared_ptr<FdSource::State>> sources;
  std::vector<std::function<void()>> performs;
  std::vector<std::shared_ptr<Observer::State>> observers;  // by order, then seq
  // The timers due and the descriptors ready in the current pass. Only the thread running the
  // loop touches them, and a pass never starts inside another one (the loop is not re-entered).
  std::vector<std::shared_ptr<Timer::State>> dueTimers;
  std::vector<std::pair<std::shared_ptr<FdSource::State>, unsigned>> readySources;
  std::atomic<size_t> observerCount{0};
  uint64_t nextId = 0;
  bool stopRequested = false;
  std::atomic<std::thread::id> runner{};
  clock::TimeChangeSubscription timeChange;
};

void Timer::invalidate() const {
  if (!state_) return;
  state_->valid = false;
  if (auto loop = state_->loop.lock()) loop->removeTimer(state_);
  // What the callback holds goes with it (unless it is the caller: then the loop lets go of it).
  if (state_->gate.close()) state_->fn = nullptr;
}

bool Timer::isValid() const { return state_ && state_->valid; }
Duration Timer::interval() const { return state_ ? state_->interval : Duration(0); }
bool Timer::repeats() const { return state_ && state_->repeats; }

void FdSource::remove() const {
  if (!state_) return;
  state_->valid = false;
  if (auto loop = state_->loop.lock()) loop->removeSource(state_);
  if (state_->gate.close()) state_->fn = nullptr;
}

void FdSource::setEvents(unsigned events) const {
  if (!state_) return;
  auto loop = state_->loop.lock();
  if (!loop) return;
  std::lock_guard g(loop->mutex);
  if (!loop->sources.count(state_->id) || state_->events == events) return;
  state_->events = events;
  epoll_event ev{};
  ev.events = epollEvents(events);
  ev.data.u64 = state_->id;
  if (epoll_ctl(loop->epfd, EPOLL_CTL_MOD, state_->fd, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "runloop: cannot change watched events");
}

void Observer::invalidate() const {
  if (!state_) return;
  state_->valid = false;
  if (auto loop = state_->loop.lock()) loop->removeObserver(state_);
}

bool Observer::isValid() const { return state_ && state_->valid; }
unsigned Observer::activities() const { return state_ ? state_->activities : 0; }

bool FdSource::isValid() const { return state_ && state_->valid; }
int FdSource::fd() const { return state_ ? state_->fd : -1; }

RunLoop::RunLoop() : impl_(std::make_shared<Impl>(false)) {}

RunLoop::~RunLoop() {
  if (impl_->isMain && impl_->driver && dispatch::mainQueueDriver() == impl_->driver.get())
    dispatch::setMainQueueDriver(nullptr);
}

RunLoop& RunLoop::main() {
  static RunLoop* loop = [] {
    auto* l = new RunLoop;  // never destroyed: the main queue may be used until the process ends
    l->impl_ = std::make_shared<Impl>(true);
    l->impl_->driver = std::make_unique<Impl::Driver>(l->impl_.get());
    return l;
  }();
  return *loop;
}

RunLoop& RunLoop::background() {
  static RunLoop* loop = [] {
    auto* l = new RunLoop;  // never destroyed: its thread runs until the process ends
    std::thread([l] {
      dispatch::runThreadStartHook();
      l->run();
    }).detach();
    return l;
  }();
  return *loop;
}

bool RunLoop::installAsMainQueueDriver() { return impl_->installDriver(); }

RunLoop& RunLoop::current() {
  if (dispatch::Queue::main().isCurrent()) return main();
  thread_local std::unique_ptr<RunLoop> loop;
  if (!loop) loop = std::make_unique<RunLoop>();
  return *loop;
}

Timer RunLoop::addTimer(Duration interval, bool repeats, std::function<void(const Timer&)> fn) {
  auto t = std::allocate_shared<Timer::State>(TimerAllocator<Timer::State>());
  t->loop = impl_;
  t->interval = interval;
  t->repeats = repeats && interval.count() > 0;
  t->fn = std::move(fn);
  {
    std::lock_guard g(impl_->mutex);
    t->seq = ++impl_->nextId;
    t->next = clock::now() + std::max(interval, Duration(0));
    impl_->timers.push_back(t);
  }
  impl_->wakeUp(true);
  return Timer(t);
}

FdSource RunLoop::addFdSource(int fd, std::function<void()> onReadable) {
  return addFdSource(fd, kFdReadable, [fn = std::move(onReadable)](unsigned) { fn(); });
}

FdSource RunLoop::addFdSource(int fd, unsigned events, std::function<void(unsigned)> onReady) {
  auto s = std::make_shared<FdSource::State>();
  s->loop = impl_;
  s->fd = fd;
  s->fn = std::move(onReady);
  s->events = events;
  std::lock_guard g(impl_->mutex);
  s->id = ++impl_->nextId;
  epoll_event ev{};
  ev.events = epollEvents(events);
  ev.data.u64 = s->id;
  if (epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "runloop: cannot watch descriptor");
  impl_->sources.emplace(s->id, s);
  return FdSource(s);
}

void RunLoop::performBlock(std::function<void()> block) {
  {
    std::lock_guard g(impl_->mutex);
    impl_->performs.push_back(std::move(block));
  }
  impl_->wakeUp(true);
}

Observer RunLoop::addObserver(unsigned activities, bool repeats, int order,
                              std::function<void(const Observer&, RunLoopActivity)> fn) {
  auto o = std::make_shared<Observer::State>();
  o->loop = impl_;
  o->activities = activities;
  o->repeats = repeats;
  o->order = order;
  o->fn = std::move(fn);
  std::lock_guard g(impl_->mutex);
  o->seq = ++impl_->nextId;
  auto& list = impl_->observers;
  auto at = std::upper_bound(list.begin(), list.end(), o, [](auto& a, auto& b) {
    return a->order != b->order ? a->order < b->order : a->seq < b->seq;
  });
  list.insert(at, o);
  impl_->observerCount = list.size();
  return Observer(o);
}

void RunLoop::run() { impl_->runUntil(nullptr, TimePoint::max()); }

bool RunLoop::runUntil(const std::function<bool()>& pred) { return impl_->runUntil(pred, TimePoint::max()); }

bool RunLoop::runUntil(TimePoint deadline) { return impl_->runUntil(nullptr, deadline); }

bool RunLoop::runUntil(const std::function<bool()>& pred, TimePoint deadline) {
  bool result = impl_->runUntil(pred, deadline);
  return result && pred ? pred() : result;
}

void RunLoop::stop() {
  {
    std::lock_guard g(impl_->mutex);
    impl_->stopRequested = true;
  }
  impl_->wakeUp(true);
}

void RunLoop::wakeUp() { impl_->wakeUp(); }

bool RunLoop::runOnce() {
  auto self = std::this_thread::get_id();
  std::thread::id none;
  if (!impl_->runner.compare_exchange_strong(none, self)) return false;
  struct Release {
    std::atomic<std::thread::id>& runner;
    ~Release() { runner = std::thread::id(); }
  } release{impl_->runner};
  // One turn inside another loop's: its work, then back to that loop's wait.
  impl_->notifyObservers(kRunLoopBeforeTimers);
  impl_->notifyObservers(kRunLoopBeforeSources);
  impl_->runPending();
  impl_->notifyObservers(kRunLoopAfterWaiting);
  impl_->dispatchEvents(0, false);
  impl_->notifyObservers(kRunLoopBeforeWaiting);
  return true;
}

int RunLoop::pollDescriptor() const { return impl_->epfd; }

std::optional<Duration> RunLoop::nextTimeout() const {
  int ms = impl_->timeoutMs(TimePoint::max());
  if (ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

bool RunLoop::isMain() const { return impl_->isMain; }

}  // namespace platform::runloop
