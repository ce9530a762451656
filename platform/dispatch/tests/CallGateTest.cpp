#include "platform/dispatch/CallGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::dispatch {
namespace {

// A thread that runs what it is given, in order; run() waits until it has run.
class Actor {
 public:
  Actor() : thread_([this] { loop(); }) {}
  ~Actor() {
    post({});
    thread_.join();
  }
  void run(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard g(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock g(m);
    cv.wait(g, [&] { return done; });
  }

 private:
  void post(std::function<void()> fn) {
    std::lock_guard g(mutex_);
    jobs_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(mutex_);
        cv_.wait(g, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job) return;
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

// close() from a thread that holds no pass, run on its own thread: closed tells when it returned.
struct Closer {
  explicit Closer(CallGate& gate) : thread([&] { result = gate.close(), closed = true; }) {}
  ~Closer() { wait(); }
  // close()'s result, once it returned.
  bool wait() {
    if (thread.joinable()) thread.join();
    return result;
  }
  // Whether close() is still waiting after the other threads had a moment to let it go too soon.
  bool stillWaiting() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !closed;
  }
  std::atomic<bool> closed{false};
  bool result = false;
  std::thread thread;
};

TEST(CallGate, CloseWaitsForEveryPassOfOtherThreadsWhateverTheirNumberAndOrder) {
  // Passes entered and left interleaved on two threads, more of them than the gate keeps in
  // place: a pass forgotten on the way (when one leaves and another takes its place) would let
  // close() return while a callback still runs.
  CallGate gate;
  Actor a, b;
  a.run([&] { ASSERT_TRUE(gate.enter()); });
  b.run([&] { ASSERT_TRUE(gate.enter()); });
  a.run([&] {
    ASSERT_TRUE(gate.enter());
    ASSERT_TRUE(gate.enter());
  });
  b.run([&] { gate.exit(); });  // b's place goes to one of a's
  b.run([&] { ASSERT_TRUE(gate.enter()); });
  {
    Closer closer(gate);
    EXPECT_TRUE(closer.stillWaiting());
    b.run([&] { gate.exit(); });
    EXPECT_TRUE(closer.stillWaiting());
    a.run([&] { gate.exit(); });
    a.run([&] { gate.exit(); });
    EXPECT_TRUE(closer.stillWaiting());
    a.run([&] { gate.exit(); });
    EXPECT_TRUE(closer.wait());
  }
  a.run([&] { EXPECT_FALSE(gate.enter()); });
  EXPECT_FALSE(gate.isOpen());
}

TEST(CallGate, CloseFromInsideNestedPassesReturnsAtOnceAndTellsSo) {
  CallGate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate.enter());
  EXPECT_FALSE(gate.close());  // this thread's own passes are still held
  EXPECT_FALSE(gate.enter());
  for (int i = 0; i < 4; ++i) gate.exit();
  EXPECT_TRUE(gate.close());
}

}  // namespace
}  // namespace platform::dispatch
