/*
 * Keeps one process-wide table of push handlers and runs those whose command a push names, by
 * number or by name. Registration, dispatch and counting all reach the lists through withList,
 * which holds the table's mutex meanwhile. A remote notification is split at its commas and each
 * part is dispatched as a command of its own, on the calling thread.
 */
#include "channel/Core/ZULPelagonPushHandlers.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "channel/Config/ZULPelagonCenterConfiguration.h"

namespace {

// Numbers and names are separate key spaces, as a dictionary keyed by number and string objects.
struct Table {
  std::mutex mutex;
  std::map<int64_t, std::vector<ZULPelagonPushHandlers::Handler>> byID;
  std::map<std::string, std::vector<ZULPelagonPushHandlers::Handler>, std::less<>> byName;
};

Table& table() {
  // Never deleted, so handlers can still be looked up while other static objects are being
  // destroyed at exit.
  static Table* t = new Table;
  return *t;
}

// Runs f on the command's list under the lock, so f must not call withList again: the mutex is not
// recursive. Without create, an unknown command adds no entry and f is not run; a value that is
// neither number nor string is ignored.
template <class F>
void withList(const platform::Value& cmd, bool create, F&& f) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (cmd.isNumber()) {
    int64_t id = cmd.int64Value();
    auto it = t.byID.find(id);
    if (it == t.byID.end()) {
      if (!create) return;
      it = t.byID.emplace(id, std::vector<ZULPelagonPushHandlers::Handler>()).first;
    }
    f(it->second);
  } else if (const std::string* name = cmd.asString()) {
    auto it = t.byName.find(*name);
    if (it == t.byName.end()) {
      if (!create) return;
      it = t.byName.emplace(*name, std::vector<ZULPelagonPushHandlers::Handler>()).first;
    }
    f(it->second);
  }
}

// Empty parts are kept: "12,,7" gives "12", "" and "7", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

void ZULPelagonPushHandlers::observePushWithCmd(const platform::Value& cmd, Handler handler) {
  // Dispatch calls each stored handler unchecked, so an empty one is refused here.
  if (!handler) return;
  withList(cmd, true, [&](std::vector<Handler>& list) { list.push_back(std::move(handler)); });
}

void ZULPelagonPushHandlers::_didReceivePushForCmd(const platform::Value& cmd) {
  std::vector<Handler> handlers;
  // The list is copied so that handlers run after the lock is released and may register others
  // without deadlock; one added meanwhile first runs at the next push.
  withList(cmd, false, [&](std::vector<Handler>& list) { handlers = list; });
  for (const auto& h : handlers) h();
}

void ZULPelagonPushHandlers::handleUserInfoForRemoteNotification(const platform::Dictionary& userInfo) {
  // The parts must become numbers, because the string "12" would be looked up among the names.
  // "12,7" runs the handlers of 12, then those of 7.
  if (const std::string* ids = userInfo["cid"].asString())
    for (const std::string& part : split(*ids)) _didReceivePushForCmd(platform::Value(int64_t(ZULPelagon::ZULIntValue(part))));
  // Names follow numbers and nothing is deduplicated, so a handler registered under both runs
  // twice if the push carries both.
  if (const std::string* names = userInfo["cnm"].asString())
    for (const std::string& part : split(*names)) _didReceivePushForCmd(platform::Value(part));
}

size_t ZULPelagonPushHandlers::countOfHandlersForCmd(const platform::Value& cmd) {
  // Stays 0 when the command has no list, as withList then skips the callback.
  size_t n = 0;
  withList(cmd, false, [&](std::vector<Handler>& list) { n = list.size(); });
  return n;
}
