// A job of the SDK: an operation that runs on the job queue (FNCLogicManager) and is over not when
// its start routine returns but when it calls finish(), typically from the answer of its upload.
//
// States: ready -> executing (main() sets it) -> finished (finish()); or ready -> cancelled (before
// it ran) -> finished without work when its turn comes. A running job cannot be cancelled. finish()
// and cancel() run under the job's recursive lock ("com.veltrano.fennic.logicOperation.lock"); a
// second finish() does nothing.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value/Value.h"

namespace fennic {

// Queue priorities of the platform's operations.
enum FNCQueuePriority : int {
  FNCQueuePriorityVeryLow = -8,
  FNCQueuePriorityLow = -4,
  FNCQueuePriorityNormal = 0,
  FNCQueuePriorityHigh = 4,
  FNCQueuePriorityVeryHigh = 8,
};

class FNCAbstractLogic : public std::enable_shared_from_this<FNCAbstractLogic> {
 public:
  FNCAbstractLogic();
  virtual ~FNCAbstractLogic();
  FNCAbstractLogic(const FNCAbstractLogic&) = delete;
  FNCAbstractLogic& operator=(const FNCAbstractLogic&) = delete;

  virtual std::string className() const { return "FNCAbstractLogic"; }
  // "<class #number>"
  std::string description() const;

  // Logs and runs main().
  void start();
  virtual void main();
  virtual void cancel();
  void finish();

  bool isExecuting() const { return executing_; }
  bool isFinished() const { return finished_; }
  bool isReady() const { return true; }
  bool isCancelled() const { return cancelled_; }
  bool isConcurrent() const { return true; }
  bool isAsynchronous() const { return true; }

  bool shouldRetry() const { return shouldRetry_; }
  void setShouldRetry(bool retry) { shouldRetry_ = retry; }
  uint64_t executionTimes() const { return executionTimes_; }
  uint64_t logicNumber() const { return logicNumber_; }
  void setLogicNumber(uint64_t n) { logicNumber_ = n; }
  int queuePriority() const { return queuePriority_; }
  void setQueuePriority(int priority) { queuePriority_ = priority; }
  std::optional<platform::Error> error() const;
  void setError(std::optional<platform::Error> error);

  // Called by finish(), under the lock, after the state changed.
  void setCompletionBlock(std::function<void()> block);
  // Told once, after the completion block, when the job has finished (the job queue's observer).
  void setFinishObserver(std::function<void(FNCAbstractLogic&)> observer);

  // Domain "com.veltrano.fennic.error", code 105, the description or "unknown error".
  static platform::Error errorWithDescription(const std::string& description);

 protected:
  void setExecuting(bool executing) { executing_ = executing; }
  void markCancelled() { cancelled_ = true; }
  std::recursive_mutex& lock() const { return lock_; }

 private:
  std::atomic<bool> shouldRetry_{true};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> executionTimes_{0};
  std::atomic<uint64_t> logicNumber_{0};
  std::atomic<int> queuePriority_{FNCQueuePriorityNormal};
  mutable std::recursive_mutex lock_;  // "com.veltrano.fennic.logicOperation.lock"
  std::optional<platform::Error> error_;
  std::function<void()> completionBlock_;
  std::function<void(FNCAbstractLogic&)> finishObserver_;
};

}  // namespace fennic
