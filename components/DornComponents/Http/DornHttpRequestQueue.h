// How many connection-path requests run at once: DornHttpRequestQueue.
//
// Four run at once; a request of priority 9 runs at once even when four are running; others wait
// in order and start, on the main queue, as running ones stop.
//
// Thread-safety: every member may be called from any thread; the lists are guarded by one lock,
// and requests are started outside it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class DornHttpRequest;

class DornHttpRequestQueue {
 public:
  // The process's queue, made on first use.
  static DornHttpRequestQueue& defaultQueue();

  void requestWillStart(const std::shared_ptr<DornHttpRequest>& request);
  void requestDidStop(const std::shared_ptr<DornHttpRequest>& request);

  int maxConcurrentRequestCount() const { return maxConcurrentRequestCount_; }
  size_t runningCount() const;
  size_t waitingCount() const;

 private:
  const int maxConcurrentRequestCount_ = 4;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DornHttpRequest>> runningQueue_;
  std::vector<std::shared_ptr<DornHttpRequest>> waitingQueue_;
};
