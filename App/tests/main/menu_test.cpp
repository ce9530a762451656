// The main menu's actions, the notifications the delegate follows and posts, and termination.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include "App/Main/AGDevelopSettings.h"
#include "App/Main/AGLaunchSteps.h"
#include "App/Main/AGMainMenu.h"
#include "App/Main/AppDelegate.h"
#include "App/Testing/ForeignPoster.h"
#include "App/Testing/LogWaiter.h"
#include "App/Xpc/AGUpdaterSender.h"
#include "App/tests/main/AppTestRoot.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

using namespace platform::app::testing;

namespace {

// Every test here starts from a launched application: the base fixture supplies the services and
// the delegate slot, and SetUp adds a delegate over those services and the menu bar built for it.
// Tests then trigger an action found by its selector, post a notification or call the delegate,
// and read the effects back from the recording services, the recording workspace or the log.
// Effects that arrive through the event loop are awaited with waitUntil before they are checked.
class MenuTest : public AppTestRoot {
 protected:
  void SetUp() override {
    AppTestRoot::SetUp();
    services->scriptConnectionTests({true});
    delegate = std::make_unique<AppDelegate>(services);
    // Building the menu also gives the delegate its item pointers, such as checkUpdateMenuItem(),
    // so this comes before the launch callbacks.
    menu.reset(AGMainMenu::build(delegate.get()));
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    // The menu is used once the launch is done, its steps after the first paint included.
    ASSERT_TRUE(waitUntil([&] { return delegate->launchFinished(); }));
  }
  void TearDown() override {
    // The menu was built around a raw delegate pointer, so it is destroyed before the base fixture
    // takes down its own state.
    menu.reset();
    AppTestRoot::TearDown();
  }
  // Works because the builder uses the selector as the action's object name. findChild searches
  // nested menus too and gives null when there is no match, so the result also serves as an
  // existence check.
  QAction* action(const char* selector) { return menu->findChild<QAction*>(selector); }
  // Keeps the recorded calls that start with "send ", in order, and drops those starting with
  // "send 620", so tests can compare the whole list exactly. The list covers the whole test, not
  // just the last action.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& c : services->calls())
      if (c.rfind("send ", 0) == 0 && c.rfind("send 620", 0) != 0) out.push_back(c);
    return out;
  }
  std::unique_ptr<QMenuBar> menu;
};

}  // namespace

constexpr const char* kEnvironmentSelectors[] = {"switchToDevEnv:", "switchToOnlineEnv:", "switchToTestEnv:",
                                                  "switchToPreReleaseEnv:"};

TEST_F(MenuTest, EveryActionCarriesItsSelectorAndTheDevelopMenuWaitsToBeAskedFor) {
  for (const char* selector : {"updateMenuItemOnClick:", "openMonitor:", "collectLogMenuOnClick:"})
    EXPECT_TRUE(action(selector)) << selector;
  EXPECT_EQ(delegate->checkUpdateMenuItem(), action("updateMenuItemOnClick:"));
  // Neither the build nor the setting asks for the development menu: it is not there.
  ASSERT_FALSE(AGDevelopMenuBuilt());
  EXPECT_FALSE(menu->findChild<QMenu*>("developMenu"));
  EXPECT_FALSE(delegate->developMenuItem());
  for (const char* selector : kEnvironmentSelectors) EXPECT_FALSE(action(selector)) << selector;
}

TEST_F(MenuTest, TheDevelopMenuSwitchesTheChannelToTheEnvironmentItNames) {
  ASSERT_TRUE(services->userDefaults()->set(kAGShowDevelopMenuKey, platform::Value(true)));
  services->offerEnvironments({"online", "test"});
  // The menu from SetUp has no development menu because the setting was still unset when it was
  // built; setting and environments must be in place before this call. The new bar is built before
  // reset() deletes the old one, and the delegate's item pointers then refer to the new one.
  menu.reset(AGMainMenu::build(delegate.get()));
  ASSERT_TRUE(menu->findChild<QMenu*>("developMenu"));
  EXPECT_EQ(delegate->developMenuItem(), menu->findChild<QMenu*>("developMenu")->menuAction());
  // Row order matters: the online row is the last one offered, so its item is still the checked
  // one when the refused switch is tried after the loop.
  struct Case {
    const char* selector;
    const char* environment;
    bool offered;
  } cases[] = {{"switchToTestEnv:", "test", true},
               {"switchToOnlineEnv:", "online", true},
               {"switchToDevEnv:", "dev", false},
               {"switchToPreReleaseEnv:", "prerelease", false}};
  for (const Case& c : cases) {
    QAction* item = action(c.selector);
    ASSERT_TRUE(item) << c.selector;
    EXPECT_EQ(item->isEnabled(), c.offered) << c.selector << ": enabled only with the environment's endpoints";
    if (!c.offered) continue;
    LogWaiter log;
    item->trigger();
    EXPECT_EQ(services->count(std::string("switch ") + c.environment), 1u) << c.selector;
    EXPECT_TRUE(log.waitFor(std::string("switched to the ") + c.environment + " environment"));
    // The check mark is exclusive: after each switch only the item of the current environment is
    // checked, so switching from test to online must also clear test.
    for (const Case& other : cases)
      EXPECT_EQ(action(other.selector)->isChecked(), std::string(other.environment) == c.environment) << other.selector;
  }
  // A switch the channel refuses is logged and changes nothing.
  LogWaiter log;
  // Called on the delegate directly, since the menu item for this environment is disabled.
  delegate->switchToDevEnv();
  EXPECT_TRUE(log.waitFor("switch to the dev environment failed"));
  EXPECT_TRUE(action("switchToOnlineEnv:")->isChecked());
}

TEST_F(MenuTest, UpdateSendsToARunningUpdaterOrLaunchesIt) {
  // Whether the updater counts as running decides the path: a message if it is, a launch if it is
  // not.
  services->recordingWorkspace.setRunning(kAGUpdaterBundleId, true);
  action("updateMenuItemOnClick:")->trigger();
  EXPECT_EQ(sent(), (std::vector<std::string>{"send 502 2 AGUpdateAppRuningAppUpgrade"}));
  size_t launchesBefore = services->recordingWorkspace.launches().size();
  EXPECT_EQ(launchesBefore, 1u);  // the monitor's at launch

  services->recordingWorkspace.setRunning(kAGUpdaterBundleId, false);
  action("updateMenuItemOnClick:")->trigger();
  auto launches = services->recordingWorkspace.launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1].bundlePath, AGUpdaterBundlePath());
  // The text that went to the running updater as a message is passed here as the launch argument.
  EXPECT_EQ(launches[1].configuration.arguments, (std::vector<std::string>{"AGUpdateAppRuningAppUpgrade"}));
  EXPECT_TRUE(launches[1].configuration.options & platform::app::kLaunchAsync);
  // Still the one message from the first trigger; the launch path sends none.
  EXPECT_EQ(sent().size(), 1u);

  // The updater is still marked as not running, so this trigger takes the launch path again and
  // the failure ends up in the log.
  services->recordingWorkspace.setLaunchError(AGUpdaterBundlePath(), platform::Error("NSPOSIXErrorDomain", 13));
  LogWaiter log;
  action("updateMenuItemOnClick:")->trigger();
  EXPECT_TRUE(log.waitFor("error = Error Domain=NSPOSIXErrorDomain Code=13"));
}

TEST_F(MenuTest, OpenMonitorGoesThroughTheRunningUtility) {
  action("openMonitor:")->trigger();
  // The monitor launch made during start-up is recorded by the workspace and not under this call,
  // so one trigger gives a count of exactly one.
  EXPECT_EQ(services->count("launchApp com.veltrano.Aegiron.monitor " + AGMonitorBundlePath() + " 0"), 1u);
}

TEST_F(MenuTest, CollectingLogsSendsTheHomeAndOpensTheCachesFolderLater) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  // Installed after SetUp, so the launch is already over; from here the delay before the folder
  // opens passes only when the test advances the clock.
  platform::clock::ScopedClock scoped(clock);
  LogWaiter log;
  action("collectLogMenuOnClick:")->trigger();
  EXPECT_EQ(sent(), (std::vector<std::string>{"send 603 2 " + services->home()}));
  // Brackets the delay: nothing may open at 0.29 s, and the further 0.01 s brings the total to
  // 0.30 s, when the folder must open.
  clock->advance(platform::clock::seconds(0.29));
  processEvents();
  EXPECT_TRUE(services->recordingWorkspace.opens().empty());
  clock->advance(platform::clock::seconds(0.01));
  ASSERT_TRUE(waitUntil([&] { return !services->recordingWorkspace.opens().empty(); }));
  auto open = services->recordingWorkspace.opens()[0];
  EXPECT_EQ(open.kind, "file");
  EXPECT_EQ(open.target, platform::root::inHome(services->home(), "Library/Caches/com.veltrano.Aegiron"));
  EXPECT_EQ(open.extra, "Finder");
  // The logged path is the LogInfoTemp subfolder, while the folder opened is its parent.
  EXPECT_TRUE(log.waitFor("logFolderPath: " + platform::root::inHome(services->home(), "Library/Caches/com.veltrano.Aegiron/LogInfoTemp")));
}

TEST_F(MenuTest, TheUpdateItemIsHiddenWhileAnUpgradeRuns) {
  QAction* item = action("updateMenuItemOnClick:");
  ASSERT_TRUE(item->isVisible());
  // Not from another program (another user's, or this unsigned test process of the same user)...
  {
    LogWaiter log;
    ASSERT_TRUE(postAsForeignProgram(services->distributedCenter(), kAGAppUpgradingNotification));
    // Waiting for this line proves that the notification was handled, so the item being visible
    // afterwards is a decision and not just a late delivery.
    ASSERT_TRUE(log.waitFor("not the product's updater: ignored"));
    EXPECT_TRUE(item->isVisible());
  }
  // ...but from the updater, for which this process stands in here.
  struct ThisProcess : AGUpdaterSender {
    // Only the process id is compared. The posts below come from this same process, so they match.
    bool accepts(pid_t pid, uid_t) const override { return pid == ::getpid(); }
  } updater;
  AGUpdaterSender* previous = AGUpdaterSender::setShared(&updater);
  ASSERT_TRUE(services->distributedCenter().post(kAGAppUpgradingNotification));
  // Delivery goes through the event loop, so each post is followed by a wait. The failure
  // notification must bring back the item that the upgrade notification hid.
  ASSERT_TRUE(waitUntil([&] { return !item->isVisible(); }));
  ASSERT_TRUE(services->distributedCenter().post(kAGAppUpdateFailedNotification));
  ASSERT_TRUE(waitUntil([&] { return item->isVisible(); }));
  AGUpdaterSender::setShared(previous);
}

TEST_F(MenuTest, TheScriptPermissionRelayPostsHalfASecondAfterTheMonitorRuns) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  std::vector<std::string> granted;
  auto token = services->distributedCenter().addObserver(
      kAGDidScriptGrantingNotification,
      [&](const platform::notify::DistributedNotification& n) { granted.push_back(n.name); });
  ASSERT_TRUE(token);
  // The monitor is not running and launching it makes it run: a plain launch, then the post.
  services->recordingWorkspace.setBundleIdentifier(AGMonitorBundlePath(), kAGMonitorBundleId);
  LogWaiter log;
  ASSERT_TRUE(services->distributedCenter().post(kAGScriptPermissionWebViewWillCloseNotification));
  // The observer runs on the main queue: wait by running the event loop.
  ASSERT_TRUE(waitUntil([&] { return log.count("main app will post scriptPermissionWillGrantingNotification") == 1; }));
  auto launches = services->recordingWorkspace.launches();
  // The start-up launch is in this list as well, so the relay's own launch is the last entry.
  ASSERT_GE(launches.size(), 1u);
  EXPECT_TRUE(launches.back().configuration.arguments.empty());
  // The clock moves only after the log line above has appeared, so the delay counts from a known
  // time: 0.49 s is too early, 0.50 s is due.
  clock->advance(platform::clock::seconds(0.49));
  processEvents();
  EXPECT_TRUE(granted.empty());
  clock->advance(platform::clock::seconds(0.01));
  ASSERT_TRUE(waitUntil([&] { return granted.size() == 1; }));
  EXPECT_TRUE(log.waitFor("main app did post scriptPermissionWillGrantingNotification"));
  services->distributedCenter().removeObserver(token.value());
}

TEST_F(MenuTest, NoRelayWhenTheMonitorCannotBeStarted) {
  services->recordingWorkspace.setLaunchError(AGMonitorBundlePath(), platform::Error("NSPOSIXErrorDomain", 2));
  LogWaiter log;
  ASSERT_TRUE(services->distributedCenter().post(kAGScriptPermissionWebViewWillCloseNotification));
  // This line shows that the handler ran, which gives the zero count below its meaning; the extra
  // processEvents() lets work it queued run first.
  ASSERT_TRUE(waitUntil([&] { return log.count("main app will scriptPermissionWebViewWillClose") == 1; }));
  processEvents();
  EXPECT_EQ(log.count("main app will post"), 0u);
}

TEST_F(MenuTest, TheGuidRegistrationIsLoggedAndReported) {
  LogWaiter log;
  services->localCenter().post("ZULPelagonCenterDidRegisterGUIDNotification");
  ASSERT_TRUE(waitUntil([&] { return services->count("pcmReportDeviceInfo") == 1; }));
  EXPECT_TRUE(log.waitFor("Pelagon GUID: guid-1 , Env: Release"));
}

TEST_F(MenuTest, TerminationShutsReportingDownAnnouncesItAndFlushesTheLink) {
  std::vector<std::string> local;
  services->localCenter().addObserver("MainAppWillTerminate", [&](const platform::notify::Notification& n) {
    local.push_back(n.name);
    services->sendMessage(platform::Value("task"), 101, 2);  // what the antivirus page does
  });
  delegate->applicationWillTerminate();
  auto calls = services->calls();
  // Gives the position of the first matching call. The list is a copy taken after termination
  // returned, so comparing positions compares the order of the calls.
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_EQ(local.size(), 1u);
  EXPECT_LT(at("reportUninitialize"), at("send 101 2 task"));
  EXPECT_LT(at("send 101 2 task"), at("flush"));  // what the handlers sent is flushed before exit
}

TEST_F(MenuTest, ClosingTheMainWindowEndsTheApplication) {
  delegate->mainWindowController()->window()->close();
  // The services record the request to terminate, so the test process itself keeps running.
  EXPECT_EQ(services->count("terminate"), 1u);
}
