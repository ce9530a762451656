/*
 * Orders plain and barrier blocks through one pending list and two pieces of state, the running
 * count and the barrier flag. Handing in a block appends it and pumps the list; finishing a block
 * updates the state and pumps again. An async item goes to the global queue when it is started,
 * while a sync item merely wakes its caller, which runs the block on its own thread.
 */
#include "platform/dispatch/ConcurrentQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace {
// The concurrent queues whose block the calling thread is running.
thread_local std::vector<const void*> tlsRunningConcurrent;

// Kept as a stack because blocks nest: a block of one queue may call sync on another, and both
// then count as current.
struct Running {
  explicit Running(const void* q) { tlsRunningConcurrent.push_back(q); }
  ~Running() { tlsRunningConcurrent.pop_back(); }
};
}  // namespace

struct ConcurrentQueue::State : std::enable_shared_from_this<ConcurrentQueue::State> {
  explicit State(std::string l) : label(std::move(l)) {}

  struct Item {
    Block block;             // async blocks; null for a sync item
    bool barrier = false;
    bool* granted = nullptr;  // sync items: set when the caller may run
  };

  // Starts what may start: plain blocks while no barrier runs, a barrier when nothing runs.
  // Called with the lock held.
  void pumpLocked() {
    while (!pending.empty() && !barrierRunning) {
      Item& front = pending.front();
      // A waiting barrier stays at the front and so holds back what follows. With plain A, barrier
      // B and plain C pending, A starts, B waits for A, and C waits for B.
      if (front.barrier && running > 0) return;
      Item item = std::move(front);
      pending.pop_front();
      if (item.barrier) barrierRunning = true;
      else ++running;
      if (item.granted) {
        *item.granted = true;
        // Sync callers share one condition variable but wait on separate flags, so waking just one
        // could pick the wrong caller.
        cv.notify_all();
      } else {
        Queue::global().async([self = shared_from_this(), item = std::move(item)]() mutable {
          self->runAsync(item);
        });
      }
      if (barrierRunning) return;
    }
  }

  void runAsync(Item& item) {
    {
      Running r(this);
      try {
        item.block();
      } catch (...) {
        detail::reportUncaught("a block", label);
      }
      // Destroys the captures before finish() lets a following barrier start.
      item.block = nullptr;
    }
    finish(item.barrier);
  }

  void finish(bool barrier) {
    std::lock_guard g(mutex);
    if (barrier) barrierRunning = false;
    else --running;
    pumpLocked();
  }

  void runSync(const Block& block, bool barrier) {
    bool granted = false;
    {
      std::unique_lock g(mutex);
      // The item points at a local flag; this call cannot return before the pump has set the flag
      // and dropped the item.
      pending.push_back(Item{nullptr, barrier, &granted});
      pumpLocked();
      detail::BlockingScope blocking;
      cv.wait(g, [&] { return granted; });
    }
    std::exception_ptr error;
    {
      Running r(this);
      try {
        block();
      } catch (...) {
        // Held back until finish() has run, otherwise a throwing block would leave the queue
        // counted as busy.
        error = std::current_exception();
      }
    }
    finish(barrier);
    if (error) std::rethrow_exception(error);
  }

  bool onThisQueue() const {
    return std::find(tlsRunningConcurrent.begin(), tlsRunningConcurrent.end(), this) != tlsRunningConcurrent.end();
  }

  const std::string label;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> pending;
  int running = 0;
  bool barrierRunning = false;
};

ConcurrentQueue::ConcurrentQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {}

const std::string& ConcurrentQueue::label() const { return state_->label; }

void ConcurrentQueue::async(Block block) const {
  std::lock_guard g(state_->mutex);
  state_->pending.push_back(State::Item{std::move(block), false, nullptr});
  state_->pumpLocked();
}

void ConcurrentQueue::barrierAsync(Block block) const {
  std::lock_guard g(state_->mutex);
  state_->pending.push_back(State::Item{std::move(block), true, nullptr});
  state_->pumpLocked();
}

void ConcurrentQueue::sync(const Block& block) const {
  if (state_->onThisQueue()) {
    // Not counted in running, as the enclosing block already holds its place.
    Running r(state_.get());
    block();
    return;
  }
  state_->runSync(block, false);
}

void ConcurrentQueue::barrierSync(const Block& block) const {
  if (state_->onThisQueue())
    throw DispatchError("barrierSync on concurrent queue \"" + state_->label + "\" from its own block");
  state_->runSync(block, true);
}

bool ConcurrentQueue::isCurrent() const { return state_->onThisQueue(); }

}  // namespace platform::dispatch
