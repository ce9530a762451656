#include "platform/dispatch/Queue.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/BriefLock.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

struct Queue::Impl : std::enable_shared_from_this<Queue::Impl> {
  struct Item {
    Block block;
    // Serial queues the submitter holds (it is running a block of them, or waits in sync() for a
    // block that holds them): a sync() from this block to any of them would deadlock.
    std::vector<const Impl*> held;
  };

  Impl(Kind k, std::string l) : kind(k), label(std::move(l)) {}

  const Kind kind;
  const std::string label;
  std::mutex mutex;
  std::deque<Item> items;
  bool scheduled = false;  // serial: a drain job is queued or running on the pool
  std::map<const void*, void*> specifics;
  // Main and serial queues: the room of the last block's list of held queues, which the next block
  // reuses (their blocks run one at a time; a block run inside another finds it taken and makes
  // its own). Touched only by the thread running the queue's block.
  mutable std::vector<const Impl*> spareHeld;
};

namespace {

using Impl = Queue::Impl;

// What the calling thread is running.
thread_local const Impl* tlsCurrent = nullptr;
thread_local std::vector<const Impl*> tlsHeld;
thread_local bool tlsDrainingMain = false;

constexpr size_t kSerialBatch = 64;  // blocks a serial queue runs before it lets others have the worker

std::atomic<pid_t> mainThreadTid{0};

pid_t currentTid() {
  static thread_local pid_t tid = pid_t(syscall(SYS_gettid));
  return tid;
}

// The process's id, asked of the kernel once (and once more in a child made by fork()): the main
// thread is asked after on every look at the main queue.
std::atomic<pid_t> cachedProcessId{0};

pid_t processId() {
  pid_t pid = cachedProcessId.load(std::memory_order_relaxed);
  if (pid) return pid;
  static const bool forgottenInChildren =
      ::pthread_atfork(nullptr, nullptr, [] { cachedProcessId.store(0, std::memory_order_relaxed); }) == 0;
  (void)forgottenInChildren;
  pid = ::getpid();
  cachedProcessId.store(pid, std::memory_order_relaxed);
  return pid;
}

bool onMainThread() {
  pid_t main = mainThreadTid.load();
  return main ? main == currentTid() : currentTid() == processId();
}

const std::shared_ptr<Impl>& mainImpl() {
  static auto* q = new std::shared_ptr<Impl>(std::make_shared<Impl>(Queue::Kind::Main, "main"));
  return *q;
}

const std::shared_ptr<Impl>& globalImpl() {
  static auto* q = new std::shared_ptr<Impl>(std::make_shared<Impl>(Queue::Kind::Global, "global"));
  return *q;
}

std::mutex driverMutex;
MainQueueDriver* driver = nullptr;

void wakeDriver() {
  std::lock_guard g(driverMutex);
  if (driver) driver->mainQueueHasWork();
}

// The queues that the calling thread holds, for a sync() from it.
std::vector<const Impl*> heldByCaller() {
  auto held = tlsHeld;
  if (onMainThread() && std::find(held.begin(), held.end(), mainImpl().get()) == held.end())
    held.push_back(mainImpl().get());
  return held;
}

// Runs one item as a block of q on the calling thread.
void runItem(const Impl* q, Impl::Item& item) {
  auto savedCurrent = std::exchange(tlsCurrent, q);
  const bool holdsQueue = q->kind != Queue::Kind::Global;
  std::vector<const Impl*> held;
  if (holdsQueue) {
    held = std::move(q->spareHeld);
    held.assign(item.held.begin(), item.held.end());
    held.push_back(q);
  } else {
    held = std::move(item.held);
  }
  auto savedHeld = std::exchange(tlsHeld, std::move(held));
  try {
    item.block();
  } catch (...) {
    detail::reportUncaught("an async block", q->label);
  }
  item.block = nullptr;
  held = std::exchange(tlsHeld, std::move(savedHeld));
  if (holdsQueue) q->spareHeld = std::move(held);
  tlsCurrent = savedCurrent;
}

void drainSerial(const std::shared_ptr<Impl>& q) {
  for (size_t n = 0; n < kSerialBatch; ++n) {
    Impl::Item item;
    {
      // A submitter holds the lock only for its push.
      std::unique_lock g(q->mutex, std::defer_lock);
      lockBriefly(g);
      if (q->items.empty()) {
        q->scheduled = false;
        return;
      }
      item = std::move(q->items.front());
      q->items.pop_front();
    }
    runItem(q.get(), item);
  }
  // Let other work have this worker; the queue goes on from a fresh pool job.
  detail::submitToPool([q] { drainSerial(q); });
}

void enqueue(const std::shared_ptr<Impl>& q, Impl::Item item) {
  switch (q->kind) {
    case Queue::Kind::Global: {
      auto shared = std::make_shared<Impl::Item>(std::move(item));
      detail::submitToPool([shared] { runItem(globalImpl().get(), *shared); });
      return;
    }
    case Queue::Kind::Serial: {
      bool schedule;
      {
        std::lock_guard g(q->mutex);
        q->items.push_back(std::move(item));
        schedule = !std::exchange(q->scheduled, true);
      }
      if (schedule) detail::submitToPool([q] { drainSerial(q); });
      return;
    }
    case Queue::Kind::Main:
      {
        std::lock_guard g(q->mutex);
        q->items.push_back(std::move(item));
      }
      wakeDriver();
      return;
  }
}

// A sync() on an idle serial queue runs its block on the calling thread, as the queue's block:
// the queue is taken (no drain of it starts meanwhile), and what was posted to it during the
// block runs after it from the pool. That spares the hand-off to a worker and back, which on a
// busy machine costs more than most blocks. False (nothing run) when the queue is not idle.
bool runSyncInline(const std::shared_ptr<Impl>& q, std::vector<const Impl*>& held, const Block& block, bool asAsync = false) {
  {
    std::lock_guard g(q->mutex);
    if (q->scheduled || !q->items.empty()) return false;
    q->scheduled = true;
  }
  struct Leave {
    const std::shared_ptr<Impl>& q;
    const Impl* current;
    std::vector<const Impl*> held;
    ~Leave() {
      tlsCurrent = current;
      tlsHeld = std::move(held);
      bool more;
      {
        std::lock_guard g(q->mutex);
        more = !q->items.empty();
        if (!more) q->scheduled = false;
      }
      if (more) detail::submitToPool([q = q] { drainSerial(q); });
    }
  } leave{q, std::exchange(tlsCurrent, q.get()), std::exchange(tlsHeld, std::move(held))};
  tlsHeld.push_back(q.get());
  if (!asAsync) {
    block();
    return true;
  }
  try {
    block();
  } catch (...) {
    detail::reportUncaught("an async block", q->label);
  }
  return true;
}

}  // namespace

Queue Queue::main() { return Queue(mainImpl()); }
Queue Queue::global() { return Queue(globalImpl()); }
Queue Queue::serial(std::string label) { return Queue(std::make_shared<Impl>(Kind::Serial, std::move(label))); }

Queue::Kind Queue::kind() const { return impl_->kind; }
const std::string& Queue::label() const { return impl_->label; }

void Queue::async(Block block) const { enqueue(impl_, Impl::Item{std::move(block), {}}); }

bool Queue::runIfIdle(const Block& block) const {
  if (impl_->kind != Kind::Serial) return false;
  auto held = heldByCaller();
  // From a block that holds this queue, it is not idle.
  if (std::find(held.begin(), held.end(), impl_.get()) != held.end()) return false;
  return runSyncInline(impl_, held, block, true);
}

void Queue::sync(const Block& block) const {
  auto held = heldByCaller();
  if (impl_->kind == Kind::Global) {
    // A concurrent queue runs a sync block inline, as a block of that queue.
    struct Restore {
      const Impl* current;
      std::vector<const Impl*> held;
      ~Restore() {
        tlsCurrent = current;
        tlsHeld = std::move(held);
      }
    } restore{std::exchange(tlsCurrent, impl_.get()), std::exchange(tlsHeld, std::move(held))};
    block();
    return;
  }
  if (std::find(held.begin(), held.end(), impl_.get()) != held.end())
    throw DispatchError("dispatch: sync on queue \"" + impl_->label +
                        "\" from a block that runs on it would deadlock");
  if (impl_->kind == Kind::Serial && runSyncInline(impl_, held, block)) return;

  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  } done;
  enqueue(impl_, Impl::Item{[&] {
                              try {
                                block();
                              } catch (...) {
                                done.error = std::current_exception();
                              }
                              std::lock_guard g(done.mutex);
                              done.done = true;
                              done.cv.notify_all();
                            },
                            std::move(held)});
  {
    detail::BlockingScope blocking;
    std::unique_lock l(done.mutex);
    done.cv.wait(l, [&] { return done.done; });
  }
  if (done.error) std::rethrow_exception(done.error);
}

void Queue::after(Duration delay, Block block) const { afterDeadline(clock::now() + delay, std::move(block)); }

void Queue::afterDeadline(TimePoint deadline, Block block) const {
  detail::scheduleAt(deadline, [q = *this, block = std::move(block)]() mutable { q.async(std::move(block)); });
}

bool Queue::isCurrent() const {
  if (impl_->kind == Kind::Main) return onMainThread() || tlsCurrent == impl_.get();
  return tlsCurrent == impl_.get();
}

void Queue::setSpecific(const void* key, void* context) const {
  std::lock_guard g(impl_->mutex);
  if (context)
    impl_->specifics[key] = context;
  else
    impl_->specifics.erase(key);
}

void* Queue::specific(const void* key) const {
  std::lock_guard g(impl_->mutex);
  auto it = impl_->specifics.find(key);
  return it == impl_->specifics.end() ? nullptr : it->second;
}

void* Queue::getSpecific(const void* key) {
  const Impl* q = tlsCurrent;
  if (!q && onMainThread()) q = mainImpl().get();
  if (!q) return nullptr;
  // The queue is alive: the thread is running one of its blocks (or it is the main queue).
  return Queue(std::const_pointer_cast<Impl>(q->shared_from_this())).specific(key);
}

MainQueueDriver* setMainQueueDriver(MainQueueDriver* d) {
  MainQueueDriver* previous;
  {
    std::lock_guard g(driverMutex);
    previous = std::exchange(driver, d);
  }
  if (d && mainQueueHasPending()) wakeDriver();
  return previous;
}

bool installMainQueueDriverIfNone(MainQueueDriver* d) {
  if (!d) return false;
  {
    std::lock_guard g(driverMutex);
    if (driver && driver != d) return false;
    driver = d;
  }
  if (mainQueueHasPending()) wakeDriver();
  return true;
}

MainQueueDriver* mainQueueDriver() {
  std::lock_guard g(driverMutex);
  return driver;
}

size_t drainMainQueue() {
  if (tlsDrainingMain) return 0;
  mainThreadTid.store(currentTid());
  auto& q = mainImpl();
  size_t count;
  {
    std::lock_guard g(q->mutex);
    count = q->items.size();
  }
  tlsDrainingMain = true;
  size_t ran = 0;
  for (; ran < count; ++ran) {
    Impl::Item item;
    {
      std::lock_guard g(q->mutex);
      if (q->items.empty()) break;
      item = std::move(q->items.front());
      q->items.pop_front();
    }
    runItem(q.get(), item);
  }
  tlsDrainingMain = false;
  if (mainQueueHasPending()) wakeDriver();
  return ran;
}

bool mainQueueHasPending() {
  auto& q = mainImpl();
  std::lock_guard g(q->mutex);
  return !q->items.empty();
}

}  // namespace platform::dispatch
