/*
 * Gathers the lines logged from construction on in a mutex-guarded State that the observer holds
 * weakly, so a callback running during destruction finds it whole or gone.
 */
#include "App/Testing/LogWaiter.h"

#include "platform/log/Log.h"

LogWaiter::LogWaiter() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  id_ = platform::log::addObserver([weak](const std::string& line) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->lines.push_back(line);
    s->cv.notify_all();
  });
}

LogWaiter::~LogWaiter() { platform::log::removeObserver(id_); }

size_t LogWaiter::count(const std::string& text) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  // A line holding text twice still counts once.
  for (auto& l : state_->lines) n += l.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> LogWaiter::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogWaiter::waitFor(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The predicate counts for itself, because count() would lock the mu already held here.
  return state_->cv.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (auto& l : state_->lines) n += l.find(text) != std::string::npos;
    return n >= count;
  });
}
