/*
 * Logs each usage event and hands it to one replaceable sink, which setEventSink and
 * reportButtonClick share under a mutex.
 */
#include "frameworks/AGCommon/AGReport.h"

#include <mutex>

#include "platform/log/Log.h"

namespace {

std::mutex& sinkMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::function<void(int64_t)>& sink() {
  static auto* s = new std::function<void(int64_t)>();
  return *s;
}

}  // namespace

void AGReport::initialize() { AG_LOG("usage reporting initialised"); }

void AGReport::uninitialize() { AG_LOG("usage reporting shut down"); }

void AGReport::reportButtonClick(int64_t eventId) {
  AG_LOG("usage report: event %lld", eventId);
  std::function<void(int64_t)> to;
  {
    // Copied under the lock but called after its release, so a sink may itself call setEventSink
    // without deadlocking.
    std::lock_guard lock(sinkMutex());
    to = sink();
  }
  if (to) to(eventId);
}

void AGReport::setEventSink(std::function<void(int64_t eventId)> s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}
