#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform::notify {
namespace {

TEST(NotificationCenter, PostCallsMatchingObserversInOrderOnThePostingThread) {
  NotificationCenter center;
  std::vector<std::string> calls;
  std::thread::id thread;
  center.addObserver("SorvUpdateNotify", [&](const Notification& n) {
    calls.push_back("a:" + n.name + ":" + n.object.description());
    thread = std::this_thread::get_id();
  });
  center.addObserver("Other", [&](const Notification&) { calls.push_back("other"); });
  center.addObserver("", [&](const Notification& n) { calls.push_back("all:" + n.name); });
  center.addObserver("SorvUpdateNotify", [&](const Notification& n) {
    calls.push_back("b:" + n.userInfo["k"].description());
  });
  center.post("SorvUpdateNotify", Value("x"), Dictionary{{Value("k"), Value(int32_t(7))}});
  EXPECT_EQ(calls, (std::vector<std::string>{"a:SorvUpdateNotify:x", "all:SorvUpdateNotify", "b:7"}));
  EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(NotificationCenter, ObserversMayChangeTheListDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  ObserverToken self = 0, victim = 0;
  self = center.addObserver("n", [&](const Notification&) {
    calls.push_back("self");
    center.removeObserver(self);    // removing itself
    center.removeObserver(victim);  // and one that comes later in this post
    center.addObserver("n", [&](const Notification&) { calls.push_back("new"); });
  });
  victim = center.addObserver("n", [&](const Notification&) { calls.push_back("victim"); });
  center.post("n");
  EXPECT_EQ(calls, (std::vector<std::string>{"self"}));
  calls.clear();
  center.post("n");
  EXPECT_EQ(calls, (std::vector<std::string>{"new"}));
  center.removeObserver(12345);  // unknown tokens are ignored
}


// A post running on another thread that has not reached a removed observer skips it, and removal
// waits for a call already running.
TEST(NotificationCenter, RemovalFromAnotherThreadStopsCallsThatHaveNotStarted) {
  NotificationCenter center;
  std::atomic<int> late{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) center.post("tick");
  });
  for (int round = 0; round < 2000; ++round) {
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    auto token = center.addObserver("tick", [&](const Notification&) {
      ++calls;
      for (int spin = 0; spin < 20000; ++spin) asm volatile("" ::: "memory");
      if (removed) ++late;  // still running after the removal returned
    });
    while (calls.load() == 0) std::this_thread::yield();  // the poster is calling it now and then
    center.removeObserver(token);
    removed = true;
  }
  stop = true;
  poster.join();
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace platform::notify
