// The state readers over the shared state files, the sender and the repeating timer.
#include <gtest/gtest.h>

#include <atomic>

#include "App/Testing/NotificationWaiter.h"

#include "frameworks/AGCommon/Client/AGConfigManager.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/Client/AGRepeatingTimer.h"
#include "frameworks/AGCommon/Client/AGSharedState.h"
#include "frameworks/AGCommon/Client/AGUpdateManager.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "platform/app/ConsoleUser.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using platform::Value;

namespace {

// Gives each test an empty temporary folder as the file-system root and "child" as the console
// user, so the state files land under dir and one test's records do not reach the next.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    dir = tmp.path();
    root = std::make_unique<platform::root::ScopedRoot>(dir);
    user = std::make_unique<platform::app::ScopedConsoleUser>("child");
  }
  void TearDown() override {
    // The overrides end in the reverse order of SetUp, while the temporary folder still exists:
    // tmp is a member and is destroyed only after TearDown.
    user.reset();
    root.reset();
  }
  platform::testing::TempDir tmp;
  std::string dir;
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::unique_ptr<platform::app::ScopedConsoleUser> user;
};

}  // namespace

TEST_F(StateTest, TeamUserIsReadAtEveryCallAndCanBeForgotten) {
  auto& users = AGUserInfoManager::sharedManager();
  EXPECT_FALSE(users.currentUserInfo());
  AGUserInfo info;
  info.userName = "李雷";
  info.orgImportType = 2;
  info.isUserBind = true;
  info.companyName = "Veltrano";
  ASSERT_TRUE(users.setUserInfo(info));
  auto read = users.currentUserInfo();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->userName, "李雷");
  EXPECT_EQ(read->orgImportType, 2);
  EXPECT_TRUE(read->isUserBind);
  EXPECT_FALSE(read->isPublicDevice);
  // adminName was not set before storing, so it must come back as none and not as an empty string.
  EXPECT_FALSE(read->adminName);
  EXPECT_EQ(read->companyName, std::optional<std::string>("Veltrano"));
  // The description names fields, never their values.
  EXPECT_EQ(read->description().find("李雷"), std::string::npos);
  // Another program's change is seen at once.
  platform::Dictionary record = *platform::plist::readFile(AGUserInfoManager::defaultPath())->asDictionary();
  // The file is edited directly and not through setUserInfo, so a manager that cached the record
  // would fail the checks below.
  record.set("isPublicDevice", true);
  record.remove(Value("userName"));
  ASSERT_TRUE(platform::plist::writeFile(AGUserInfoManager::defaultPath(), Value(record), platform::plist::Format::Binary));
  auto publicDevice = users.currentUserInfo();
  ASSERT_TRUE(publicDevice) << "a public device is a team user without a name";
  EXPECT_TRUE(publicDevice->isPublicDevice);
  EXPECT_TRUE(AGUserInfoManager::isUserInfoExist());  // what the daemon asks
  users.deleteUserInfo();
  EXPECT_FALSE(users.isUserInfoExist());
  EXPECT_FALSE(users.currentUserInfo());
}

TEST_F(StateTest, UnreadableStateCountsAsNone) {
  // The fresh root has no state folder yet, so it is made before the file is written by hand.
  ASSERT_TRUE(platform::fs::createDirectories(platform::fs::deletingLastPathComponent(agstate::deviceStatePath())));
  ASSERT_TRUE(platform::fs::writeFileAtomically(agstate::deviceStatePath(), "not a property list"));
  EXPECT_FALSE(AGConfigManager::sharedManager().currentConfigWithCategory(4));
  // This file parses as a property list, but its Config entry is a plain string. Damage inside a
  // readable file must also count as no configuration.
  ASSERT_TRUE(platform::fs::writeFileAtomically(agstate::deviceStatePath(),
                                                "<plist><dict><key>Config</key><string>x</string></dict></plist>"));
  EXPECT_FALSE(AGConfigManager::sharedManager().currentConfigWithCategory(4));
  // The team user is kept in a file of its own, so it is damaged separately from the device state.
  ASSERT_TRUE(platform::fs::createDirectories(platform::fs::deletingLastPathComponent(AGUserInfoManager::defaultPath())));
  ASSERT_TRUE(platform::fs::writeFileAtomically(AGUserInfoManager::defaultPath(), "not a property list"));
  EXPECT_FALSE(AGUserInfoManager::sharedManager().currentUserInfo());
}

TEST_F(StateTest, ConfigurationsByCategory) {
  auto& configs = AGConfigManager::sharedManager();
  EXPECT_FALSE(configs.currentConfigWithCategory(4));
  ASSERT_TRUE(configs.setConfig(4, {"https://console.example.com"}));
  // Storing the empty address succeeds; it is the read below that treats it as none.
  ASSERT_TRUE(configs.setConfig(5, {""}));
  EXPECT_EQ(configs.currentConfigWithCategory(4)->baseUrl, "https://console.example.com");
  EXPECT_FALSE(configs.currentConfigWithCategory(5));  // an empty address is no configuration
  EXPECT_FALSE(configs.currentConfigWithCategory(3));
}

TEST_F(StateTest, ParentalControlStateChangesAreAnnounced) {
  // Starts listening before the first change, so that no post is missed.
  NotificationWaiter notifications;
  ASSERT_TRUE(notifications.ok());

  AGPCMCommonManager manager;
  EXPECT_FALSE(manager.isEnabled());
  EXPECT_FALSE(manager.currentBindInfo());
  // In order: unionID, childName, childAvatarURLString, nickName and avatarURLString.
  AGPCMBindInfo bind{"union-1", "小明", "https://a/c.png", "妈妈", "https://a/p.png"};
  ASSERT_TRUE(manager.setState(true, bind));
  EXPECT_TRUE(manager.isEnabled());
  EXPECT_EQ(manager.currentBindInfo()->childName, "小明");
  EXPECT_EQ(manager.statePath(), platform::root::under(dir, "/Library/Application Support/Aegiron/AGCommon/pcm.plist"));
  // Unbinding has to clear both the flag and the record, which the next two checks look at
  // separately.
  ASSERT_TRUE(manager.unbind());
  EXPECT_FALSE(manager.isEnabled());
  EXPECT_FALSE(manager.currentBindInfo());

  // setState posts both names each time it succeeds, and unbind() goes through it, so each name
  // has been posted twice by now.
  EXPECT_TRUE(notifications.waitFor(kAGPCMBindInfoDidUpdateNotification, 2));
  EXPECT_TRUE(notifications.waitFor(kAGPCMEnableStatusDidUpdateNotification, 2));
}

TEST(XpcManager, SendsThroughTheInstalledTransportOnly) {
  // The sender is one object for the whole process. The test relies on no transport being
  // installed when it starts, and leaves it that way.
  auto& sender = AGXpcManager::sharedManager();
  platform::log::Capture log;
  sender.sendMessageData(Value("/Users/a"), 620, 2);
  EXPECT_TRUE(log.contains("message 620 dropped"));
  std::vector<std::tuple<Value, uint64_t, uint64_t>> sent;
  sender.setTransport([&](const Value& p, uint64_t id, uint64_t node) { sent.emplace_back(p, id, node); });
  sender.sendMessageData(Value("/Users/a"), 620, 2);
  // The transport refers to the local vector, so it must be uninstalled before the test returns;
  // the shared sender would otherwise keep a dangling reference.
  sender.setTransport({});
  // Just one envelope: the first was sent before the transport was installed, and it was dropped,
  // not queued for later.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_tuple(Value("/Users/a"), uint64_t(620), uint64_t(2)));
}

TEST(RepeatingTimer, TicksEveryIntervalOnTheVirtualClockAndFiresOnDemand) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  // Installed before the timer is scheduled, so that the timer follows the virtual clock and its
  // six-hour interval passes without waiting.
  platform::clock::ScopedClock scoped(clock);
  auto queue = platform::dispatch::Queue::serial("timer-test");
  std::atomic<int> ticks{0};
  auto timer = AGRepeatingTimer::scheduledTimer(platform::clock::seconds(21600), queue, [&] { ++ticks; });
  // A synchronous empty block on a serial queue returns only after the blocks queued before it
  // have run, so the count can be checked without sleeping.
  auto settle = [&] { queue.sync([] {}); };
  timer->fire();
  EXPECT_EQ(ticks, 1);  // fire() runs it at once, on the calling thread
  // 21599 seconds and then 1 more make 21600: the tick is due exactly at the interval, not a
  // second earlier.
  clock->advance(platform::clock::seconds(21599));
  settle();
  EXPECT_EQ(ticks, 1);
  clock->advance(platform::clock::seconds(1));
  settle();
  EXPECT_EQ(ticks, 2);
  // Three intervals at once: one tick, then the schedule goes on from the present.
  clock->advance(platform::clock::seconds(3 * 21600));
  settle();
  EXPECT_EQ(ticks, 3);
  clock->advance(platform::clock::seconds(21600));
  settle();
  EXPECT_EQ(ticks, 4);
  // Once invalidated, the timer runs its block neither when the clock passes another interval nor
  // when fire() is called by hand, so the count stays at 4.
  timer->invalidate();
  clock->advance(platform::clock::seconds(21600));
  settle();
  timer->fire();
  EXPECT_EQ(ticks, 4);
}

TEST_F(StateTest, InstalledVersionsComeFromTheBundleAndTheEngine) {
  auto& app = AGUpdateManager::sharedManager();
  auto& engine = AGSorvUpdateManager::sharedManager();
  EXPECT_EQ(app.curVersionStr(), "1.0.0");  // no bundle
  std::string contents = platform::root::under(dir, "/Applications/Aegiron.app/Contents");
  ASSERT_TRUE(platform::fs::createDirectories(contents));
  ASSERT_TRUE(platform::plist::writeFile(contents + "/Info.plist",
                                         Value(platform::Dictionary{{"CFBundleShortVersionString", "6.2.1"}}),
                                         platform::plist::Format::Xml));
  EXPECT_EQ(app.curVersionStr(), "6.2.1");

  // The application's bundle has no bearing on the engine, which has its own version and the same
  // fallback.
  EXPECT_EQ(engine.curVersionStr(), "1.0.0");
  std::string sorv = platform::root::under(dir, "/Library/Application Support/Aegiron/sorv");
  ASSERT_TRUE(platform::fs::createDirectories(sorv));
  // The bare "Sorv" carries no version. Among the others 2.10.1 must win: 10 beats 9 as a number,
  // though text order would put 2.9.10 last, and the extra part puts it ahead of 2.10.
  for (const char* name : {"Sorv", "Sorv-2.9.10", "Sorv-2.10.1", "Sorv-2.10"})
    ASSERT_TRUE(platform::fs::writeFileAtomically(sorv + "/" + name, "x"));
  EXPECT_EQ(engine.curVersionStr(), "2.10.1");
  // The device state can supply the engine's version too: the 3.0 recorded there is reported
  // instead of the 2.10.1 taken from the file names.
  ASSERT_TRUE(agstate::update(agstate::deviceStatePath(), [](platform::Dictionary& d) {
    d.set("Update", Value(platform::Dictionary{{"sorvVersion", "3.0"}}));
  }));
  EXPECT_EQ(engine.curVersionStr(), "3.0");

  app.updateCurrentNewAppVersion("6.3");
  // 6.3 stays because the second part, 3 against 2, decides before the 9 is looked at.
  app.updateCurrentNewAppVersion("6.2.9");  // older: the newest known stays
  EXPECT_EQ(app.newestKnownVersion(), "6.3");
}
