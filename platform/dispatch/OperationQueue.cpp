/*
 * Runs operations on the global queue under a concurrency limit. An added operation goes into
 * pending; the pump moves it to running and posts a job, and that job, when done, removes it and
 * pumps again, so each finished operation makes room for the next. One mutex guards both lists,
 * the limit and the flags, and one condition variable serves the waits for them to empty. The jobs
 * share ownership of State, which can therefore outlive the OperationQueue object. A thread-local
 * stack of running queues lets a wait or stop recognise a call from the queue's own operation.
 */
#include "platform/dispatch/OperationQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <vector>

#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace detail {
struct OperationAccess {
  static void markExecuting(Operation& op) { op.state_ = Operation::State::Executing; }
  static void markFinished(Operation& op) { op.state_ = Operation::State::Finished; }
  static bool isPending(const Operation& op) { return op.state_ == Operation::State::Pending; }
  static Block& block(Operation& op) { return op.block_; }
};
}  // namespace detail

using detail::OperationAccess;

namespace {
// The operation queues whose operation the calling thread is running, innermost last.
thread_local std::vector<OperationQueue::State*> tlsRunningQueues;
}  // namespace

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  State(std::string n, int max) : name(std::move(n)), maxConcurrent(max) {}

  // Starts as many pending operations as the limit allows. Called with the lock held.
  void pumpLocked() {
    // The constructor stores its limit as given, so 0 can arrive here and has to mean unlimited: a
    // size below 0 would never be true and nothing would start. With a limit of 2, one running and
    // three pending, one operation starts and the loop ends.
    while (!suspended && !pending.empty() && (maxConcurrent < 1 || running.size() < size_t(maxConcurrent))) {
      auto op = std::move(pending.front());
      pending.pop_front();
      running.push_back(op);
      OperationAccess::markExecuting(*op);
      Queue::global().async([self = shared_from_this(), op] { self->run(op); });
    }
  }

  void run(const OperationRef& op) {
    tlsRunningQueues.push_back(this);
    // An operation cancelled between the pump and this point skips its block but still goes
    // through the steps below, which free its slot.
    if (!op->isCancelled()) {
      try {
        OperationAccess::block(*op)();
      } catch (...) {
        detail::reportUncaught("an operation", name);
      }
    }
    // Dropped before the mutex is taken, so destructors of whatever the block captured run without
    // the lock.
    OperationAccess::block(*op) = nullptr;
    tlsRunningQueues.pop_back();
    std::lock_guard g(mutex);
    OperationAccess::markFinished(*op);
    // The search always finds op: pumpLocked() put it there before posting this job, and nothing
    // else erases from running.
    running.erase(std::find(running.begin(), running.end(), op));
    pumpLocked();
    cv.notify_all();
  }

  bool add(const OperationRef& operation) {
    if (!operation) return false;
    std::lock_guard g(mutex);
    if (stopped || !OperationAccess::isPending(*operation)) return false;
    // Catches a second add of an operation still waiting here; once started, it fails the state
    // check above.
    if (std::find(pending.begin(), pending.end(), operation) != pending.end()) return false;
    pending.push_back(operation);
    pumpLocked();
    return true;
  }

  void cancelPendingLocked() {
    for (auto& op : pending) {
      op->cancel();
      OperationAccess::block(*op) = nullptr;
      OperationAccess::markFinished(*op);
    }
    pending.clear();
    // Running operations only get the flag; their blocks must look at it themselves to end early.
    for (auto& op : running) op->cancel();
    cv.notify_all();
  }

  // Searches the whole stack, not just the innermost entry, so an outer operation on this thread
  // counts too.
  bool onOwnOperation() const {
    return std::find(tlsRunningQueues.begin(), tlsRunningQueues.end(), this) != tlsRunningQueues.end();
  }

  const std::string name;
  mutable std::mutex mutex;
  std::condition_variable cv;
  int maxConcurrent;
  std::deque<OperationRef> pending;
  std::vector<OperationRef> running;
  bool suspended = false;
  bool stopped = false;
};

OperationQueue::OperationQueue(std::string name, int maxConcurrentOperationCount)
    : state_(std::make_shared<State>(std::move(name), maxConcurrentOperationCount)) {}

OperationQueue::~OperationQueue() { stop(); }

const std::string& OperationQueue::name() const { return state_->name; }

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  std::lock_guard g(state_->mutex);
  state_->maxConcurrent = count < 1 ? kUnlimited : count;
  // A raised limit takes effect at once. A lowered one interrupts nothing: with four running and a
  // new limit of 2, the next start waits until only one is left.
  state_->pumpLocked();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard g(state_->mutex);
  return state_->maxConcurrent < 1 ? kUnlimited : state_->maxConcurrent;
}

OperationRef OperationQueue::addOperation(Block block) {
  auto op = std::make_shared<Operation>(std::move(block));
  return addOperation(op) ? op : nullptr;
}

bool OperationQueue::addOperation(const OperationRef& operation) { return state_->add(operation); }

void OperationQueue::cancelAllPending() {
  std::lock_guard g(state_->mutex);
  state_->cancelPendingLocked();
}

void OperationQueue::waitUntilAllFinished() {
  if (state_->onOwnOperation())
    throw DispatchError("operation queue \"" + state_->name + "\": waitUntilAllFinished from its own operation");
  std::unique_lock l(state_->mutex);
  if (state_->pending.empty() && state_->running.empty()) return;
  detail::BlockingScope blocking;
  state_->cv.wait(l, [&] { return state_->pending.empty() && state_->running.empty(); });
}

void OperationQueue::setSuspended(bool suspended) {
  std::lock_guard g(state_->mutex);
  state_->suspended = suspended;
  state_->pumpLocked();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard g(state_->mutex);
  return state_->suspended;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard g(state_->mutex);
  return state_->pending.size() + state_->running.size();
}

void OperationQueue::stop() {
  // The calling operation stays in running until it returns, so waiting for zero would never end.
  // With three running, a stop from one of them waits for the size to reach 1.
  size_t own = state_->onOwnOperation() ? 1 : 0;
  std::unique_lock l(state_->mutex);
  // Set under the same lock that add() takes, so no operation can slip in behind the cancellation
  // below.
  state_->stopped = true;
  state_->suspended = false;
  state_->cancelPendingLocked();
  if (state_->running.size() <= own) return;
  detail::BlockingScope blocking;
  state_->cv.wait(l, [&] { return state_->running.size() <= own; });
}

bool OperationQueue::isStopped() const {
  std::lock_guard g(state_->mutex);
  return state_->stopped;
}

bool OperationQueue::isCurrent() const { return state_->onOwnOperation(); }

OperationQueueRef OperationQueue::ref() const { return OperationQueueRef(state_); }

OperationQueueRef OperationQueue::current() {
  if (tlsRunningQueues.empty()) return {};
  return OperationQueueRef(tlsRunningQueues.back()->weak_from_this());
}

bool OperationQueueRef::addOperation(Block block) const {
  auto s = state_.lock();
  // The lock() can still succeed after the queue object is gone, while a job holds State; add()
  // then refuses because stopped is set.
  return s && s->add(std::make_shared<Operation>(std::move(block)));
}

std::string OperationQueueRef::name() const {
  auto s = state_.lock();
  return s ? s->name : std::string();
}

}  // namespace platform::dispatch
