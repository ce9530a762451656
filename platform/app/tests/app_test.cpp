// The application platform without a display: lifecycle order, the emulated system version, the
// console user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app/ConsoleUser.h"
#include "platform/app/Lifecycle.h"
#include "platform/app/OSVersion.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/root/Root.h"

using namespace platform::app;

namespace {

// Keeps the names of the application's notifications in the order they arrive. The callback holds
// this object's address, so the destructor has to remove the observer before the list goes away.
struct LifecycleRecorder {
  std::vector<std::string> names;
  platform::notify::ObserverToken token;
  LifecycleRecorder() {
    token = platform::notify::NotificationCenter::defaultCenter().addObserver(
        "", [this](const platform::notify::Notification& n) {
          // rfind with position 0 looks only at the start of the name, so this is a prefix test; a
          // notification posted by another part of the program is not recorded.
          if (n.name.rfind("NSApplication", 0) == 0) names.push_back(n.name);
        });
  }
  ~LifecycleRecorder() { platform::notify::NotificationCenter::defaultCenter().removeObserver(token); }
};

}  // namespace

TEST(Lifecycle, NotificationsFollowTheApplicationsOrder) {
  // The lifecycle state belongs to the process, not to a test: it is reset here so that nothing is
  // inherited, and again at the end so that nothing is left behind.
  resetLifecycleForTesting();
  LifecycleRecorder r;
  // Becoming active before launch is over is not an event of the application.
  EXPECT_FALSE(postLifecycleNotification(LifecycleEvent::BecomeActive));
  EXPECT_TRUE(postLifecycleNotification(LifecycleEvent::WillFinishLaunching));
  // Each launch step counts once; a repeat is refused and posts nothing, as the list at the end
  // proves.
  EXPECT_FALSE(postLifecycleNotification(LifecycleEvent::WillFinishLaunching));
  EXPECT_TRUE(postLifecycleNotification(LifecycleEvent::DidFinishLaunching));
  EXPECT_TRUE(postLifecycleNotification(LifecycleEvent::BecomeActive));
  EXPECT_FALSE(postLifecycleNotification(LifecycleEvent::BecomeActive));  // no second "become" without "resign"
  EXPECT_TRUE(isApplicationActive());
  EXPECT_TRUE(postLifecycleNotification(LifecycleEvent::ResignActive));
  EXPECT_FALSE(postLifecycleNotification(LifecycleEvent::ResignActive));
  EXPECT_TRUE(postLifecycleNotification(LifecycleEvent::WillTerminate));
  EXPECT_FALSE(postLifecycleNotification(LifecycleEvent::BecomeActive));
  EXPECT_FALSE(postLifecycleNotification(LifecycleEvent::WillTerminate));
  // Five accepted calls give seven names, since becoming active and resigning each post a "Will"
  // and a "Did" notification. The refused calls add none.
  EXPECT_EQ(r.names, (std::vector<std::string>{
                         "NSApplicationWillFinishLaunchingNotification", "NSApplicationDidFinishLaunchingNotification",
                         "NSApplicationWillBecomeActiveNotification", "NSApplicationDidBecomeActiveNotification",
                         "NSApplicationWillResignActiveNotification", "NSApplicationDidResignActiveNotification",
                         "NSApplicationWillTerminateNotification"}));
  resetLifecycleForTesting();
}

// One to three numbers are accepted and the absent ones are zero, so "12" is 12.0.0. A trailing
// dot, a fourth number, a letter, a sign or a leading space refuses the whole text.
TEST(OSVersion, ParsesDottedVersionsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<OSVersion> expected;
  } cases[] = {
      {"10.15", OSVersion{10, 15, 0}}, {"11.4.1", OSVersion{11, 4, 1}}, {"12", OSVersion{12, 0, 0}},
      {"", std::nullopt},              {"11.", std::nullopt},           {"1.2.3.4", std::nullopt},
      {"11.x", std::nullopt},          {"-1.0", std::nullopt},          {" 11.0", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(OSVersion::parse(c.text), c.expected) << c.text;
  EXPECT_EQ((OSVersion{10, 15, 7}).description(), "10.15.7");
  // A zero patch number is left out of the text.
  EXPECT_EQ((OSVersion{11, 4, 0}).description(), "11.4");
}

TEST(OSVersion, TheBranchesSeeTheEmulatedVersion) {
  EXPECT_EQ(currentOSVersion(), kDefaultEmulatedOSVersion);
  {
    ScopedOSVersion v(OSVersion{11, 3, 0});
    EXPECT_TRUE(isOSVersionAtLeast(11, 0));
    EXPECT_FALSE(isOSVersionAtLeast(11, 4));
    {
      // Scopes nest: the inner version hides the outer one, and its end brings back 11.3.0 rather
      // than the default.
      ScopedOSVersion inner(OSVersion{10, 15, 7});
      EXPECT_TRUE(isOSVersionAtLeast(10, 15));
      EXPECT_FALSE(isOSVersionAtLeast(11, 0));
    }
    EXPECT_EQ(currentOSVersion(), (OSVersion{11, 3, 0}));
  }
  // With both scopes over the default is back, and it is at least 11.4.
  EXPECT_TRUE(isOSVersionAtLeast(11, 4));
}

TEST(ConsoleUser, HomeIsUnderTheRoot) {
  platform::root::ScopedRoot root("/tmp/ag-console-root");
  ScopedConsoleUser user("demo");
  EXPECT_EQ(consoleUserName(), "demo");
  // The home is a path below the emulated root, not the machine's own /Users.
  EXPECT_EQ(consoleUserHome(), platform::root::under("/tmp/ag-console-root", "/Users/demo"));
}
