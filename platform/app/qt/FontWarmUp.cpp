#include "platform/app/qt/FontWarmUp.h"

#include <fontconfig/fontconfig.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::app {

namespace {

struct WarmUpState {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool ended = false;
};

WarmUpState& warmUp() {
  static auto* state = new WarmUpState;  // outlives a thread still loading at exit
  return *state;
}

}  // namespace

void FontWarmUp::start() {
  WarmUpState& s = warmUp();
  {
    std::lock_guard lock(s.mu);
    if (s.started) return;
    s.started = true;
  }
  // FcInit loads the configuration once per process; Qt's font database later gets the loaded one.
  std::thread([&s] {
    (void)FcInit();
    std::lock_guard lock(s.mu);
    s.ended = true;
    s.cv.notify_all();
  }).detach();
}

void FontWarmUp::wait() {
  WarmUpState& s = warmUp();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.started || s.ended; });
}

bool FontWarmUp::done() {
  WarmUpState& s = warmUp();
  std::lock_guard lock(s.mu);
  return s.started && s.ended;
}

}  // namespace platform::app
