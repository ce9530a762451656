/*
 * Admits requests to a bounded running list and promotes the longest waiting one when a running
 * one leaves. A slot is freed solely by requestDidStop, so a started request that never reports
 * its end keeps its place. Both methods change the lists under mutex_ and post start() to the main
 * queue after releasing it.
 */
#include "components/DornComponents/Http/DornHttpRequestQueue.h"

#include <algorithm>

#include "components/DornComponents/Http/DornHttpRequest.h"
#include "components/DornComponents/Foundation/DornDispatch.h"

DornHttpRequestQueue& DornHttpRequestQueue::defaultQueue() {
  static auto* queue = new DornHttpRequestQueue;
  return *queue;
}

void DornHttpRequestQueue::requestWillStart(const std::shared_ptr<DornHttpRequest>& request) {
  bool startNow = false;
  {
    std::lock_guard g(mutex_);
    auto listed = [&](auto& list) { return std::find(list.begin(), list.end(), request) != list.end(); };
    // A request already in either list is ignored, so a repeated call can neither take two slots
    // nor start it twice.
    if (listed(runningQueue_) || listed(waitingQueue_)) return;
    if (request->priority() == 9 || int(runningQueue_.size()) < maxConcurrentRequestCount_) {
      runningQueue_.push_back(request);
      startNow = true;
    } else {
      waitingQueue_.push_back(request);
    }
  }
  if (startNow) dorn_dispatch_to_main_queue([request] { request->start(); });
}

void DornHttpRequestQueue::requestDidStop(const std::shared_ptr<DornHttpRequest>& request) {
  std::shared_ptr<DornHttpRequest> next;
  {
    std::lock_guard g(mutex_);
    auto it = std::find(runningQueue_.begin(), runningQueue_.end(), request);
    if (it != runningQueue_.end()) {
      runningQueue_.erase(it);
      if (!waitingQueue_.empty()) {
        next = waitingQueue_.front();
        waitingQueue_.erase(waitingQueue_.begin());
        // Listed as running before its start() is even posted, so a requestWillStart arriving in
        // between counts the slot as taken.
        runningQueue_.push_back(next);
      }
    } else {
      // Leaving the waiting list frees no slot, so nobody is promoted; an unknown request changes
      // nothing.
      waitingQueue_.erase(std::remove(waitingQueue_.begin(), waitingQueue_.end(), request), waitingQueue_.end());
    }
  }
  if (next) dorn_dispatch_to_main_queue([next] { next->start(); });
}

size_t DornHttpRequestQueue::runningCount() const {
  std::lock_guard g(mutex_);
  return runningQueue_.size();
}

size_t DornHttpRequestQueue::waitingCount() const {
  std::lock_guard g(mutex_);
  return waitingQueue_.size();
}
