/*
 * Keeps a bounded in-memory history of log messages and passes each message on to the platform
 * log. A write appends under the mutex and lets go of it before the platform call, so slow output
 * holds up neither readers nor other writers. Readers receive a copy that later writes leave
 * unchanged.
 */
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterLog.h"

#include <deque>
#include <mutex>

#include "platform/log/Log.h"

namespace {

constexpr size_t kKept = 1000;

std::mutex& mu() {
  // Allocated once and not destroyed, so a thread that logs during process exit still finds it.
  static auto* m = new std::mutex;
  return *m;
}
std::deque<std::pair<AGLogType, std::string>>& entries() {
  static auto* e = new std::deque<std::pair<AGLogType, std::string>>;
  return *e;
}

}  // namespace

void AGNetworkFilterLog(AGLogType type, const std::string& message) {
  {
    std::lock_guard lock(mu());
    entries().emplace_back(type, message);
    // The 1001st entry pushes out the oldest.
    if (entries().size() > kKept) entries().pop_front();
  }
  switch (type) {
    case AGLogType::Error: platform::log::write("[error] " + message); break;
    case AGLogType::Fault: platform::log::write("[fault] " + message); break;
    default: platform::log::write(message); break;
  }
}

std::vector<std::pair<AGLogType, std::string>> AGNetworkFilterLogEntries() {
  std::lock_guard lock(mu());
  return {entries().begin(), entries().end()};
}

void AGNetworkFilterLogClear() {
  std::lock_guard lock(mu());
  entries().clear();
}
