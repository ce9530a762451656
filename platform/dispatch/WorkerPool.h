// Internal to platform/dispatch: the elastic pool of worker threads under the global queue and the
// serial queues. See Queue.h for the growth rules.
#pragma once

#include <functional>
#include <string>

namespace platform::dispatch::detail {

// Hands a job to a worker. Jobs start in submission order.
void submitToPool(std::function<void()> job);

// True on a worker thread of the pool.
bool onPoolWorker();

// Marks the calling worker as blocked for the scope's lifetime (no effect off the pool), so the
// pool may start another worker for the waiting jobs.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool active_;
};

// Reports an exception that escaped a block (on stderr) and drops it.
void reportUncaught(const char* where, const std::string& label);

}  // namespace platform::dispatch::detail
