#include "platform/app/qt/FontConfiguration.h"

#include <fontconfig/fontconfig.h>

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/Queue.h"

namespace platform::app {

namespace {

enum class Read { None, Queued, Reading, Over };

struct State {
  std::mutex mu;
  std::condition_variable changed;
  Read read = Read::None;
};

// Never destroyed: a read may still be under way while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

void readFontConfigurationAhead() {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.read != Read::None) return;
    s.read = Read::Queued;
  }
  dispatch::Queue::global().async([&s] {
    {
      std::lock_guard lock(s.mu);
      if (s.read != Read::Queued) return;  // called off: the GUI thread reads it itself
      s.read = Read::Reading;
    }
    FcInit();
    {
      std::lock_guard lock(s.mu);
      s.read = Read::Over;
    }
    s.changed.notify_all();
  });
}

void waitForFontConfiguration() {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.read == Read::Queued) s.read = Read::Over;
  s.changed.wait(lock, [&s] { return s.read != Read::Reading; });
}

}  // namespace platform::app
