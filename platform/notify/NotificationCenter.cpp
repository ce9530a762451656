/*
 * Delivers notifications within one process, calling the handlers directly on the thread that
 * posts. post() copies the matching observers under the mutex and calls them after releasing it,
 * in the order they were added. Since an observer can be removed between those two steps, each one
 * carries a gate that removeObserver() closes and post() has to pass before the call.
 */
#include "platform/notify/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch/CallGate.h"

namespace platform::notify {

namespace {
// Shared, so a post that has already copied it can still reach its gate after removal.
struct LocalObserver {
  ObserverToken token;
  std::string name;
  NotificationCenter::Handler handler;
  dispatch::CallGate gate;
};
}  // namespace

struct NotificationCenter::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<LocalObserver>> observers;
  ObserverToken nextToken = 0;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;  // never destroyed: posts may come during exit
  return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, Handler handler) {
  auto o = std::make_shared<LocalObserver>();
  o->name = std::move(name);
  o->handler = std::move(handler);
  std::lock_guard g(state_->mutex);
  // Tokens start at 1 and are not reused after a removal.
  o->token = ++state_->nextToken;
  state_->observers.push_back(o);
  return o->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  // Carried out of the locked block because closing the gate may wait for a handler, and that
  // handler may be waiting for the mutex.
  std::shared_ptr<LocalObserver> removed;
  {
    std::lock_guard g(state_->mutex);
    auto& list = state_->observers;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->token == token) {
        removed = *it;
        list.erase(it);
        break;
      }
    }
  }
  // Waits for a call running on another thread; a post that has not reached it skips it.
  if (removed) removed->gate.close();
}

void NotificationCenter::post(const Notification& notification) {
  // An observer added by a handler during this post is not in the copy and first hears the next
  // one.
  std::vector<std::shared_ptr<LocalObserver>> matching;
  {
    std::lock_guard g(state_->mutex);
    for (auto& o : state_->observers)
      if (o->name.empty() || o->name == notification.name) matching.push_back(o);
  }
  // Called without the lock, so observers may add, remove and post themselves.
  for (auto& o : matching) {
    dispatch::CallGate::Pass pass(o->gate);
    if (pass) o->handler(notification);
  }
}

void NotificationCenter::post(std::string name, Value object, Dictionary userInfo) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform::notify
