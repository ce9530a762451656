#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::notify
