// Start-up with the application's services recorded: the launch sequence, the launch word, the
// enrolment code, the install time, the monitor, the connection test and the 1008 timer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QMenuBar>

#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include "App/Main/AGHeldEvents.h"
#include "App/Main/AGLaunchSteps.h"
#include "App/Main/AppDelegate.h"
#include "App/Testing/LogWaiter.h"
#include "App/tests/main/AppTestRoot.h"
#include "frameworks/AGCommon/Client/AGAppRunningParams.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/UrlSession/TransferLibrary.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

using namespace platform::app::testing;
using platform::Value;

namespace {

// Whether libcurl is mapped into this process.
bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

class LaunchTest : public AppTestRoot {
 protected:
  void writeCode(const std::string& text) {
    std::string path = AGEnrolmentFilePath(services->home());
    ASSERT_TRUE(platform::fs::createDirectories(platform::fs::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::fs::writeFileAtomically(path, text));
  }
};

}  // namespace

TEST_F(LaunchTest, TheSequenceRunsInItsOrder) {
  writeCode("Aegiron_Installer_Ab12Cd34XX.pkg\n");
  services->scriptConnectionTests({true});
  std::vector<std::string> posted;
  auto token = services->distributedCenter().addObserver(
      kAGMainAppOpenedNotification, [&](const platform::notify::DistributedNotification& n) { posted.push_back(n.name); });
  ASSERT_TRUE(token);
  LogWaiter log;
  launch();
  ASSERT_TRUE(waitUntil([&] { return delegate->launchFinished(); }));
  std::vector<std::string> expected = {"light",
                                       "capture",
                                       "send 620 2 " + services->home(),
                                       "localConfig",
                                       "pin Ab12Cd34",
                                       "window",
                                       "activate",
                                       "networking",
                                       "crash 3c04be1f58",
                                       "profile",
                                       "reportInitialize",
                                       "report 1008",
                                       "guid",
                                       "pcmInitialize"};
  EXPECT_EQ(services->calls(), expected);
  ASSERT_TRUE(delegate->mainWindowController());
  EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
  EXPECT_EQ(delegate->mainWindowController()->window()->size(), QSize(880, 540));
  ASSERT_EQ(services->recordingWorkspace.launches().size(), 1u);
  EXPECT_TRUE(log.waitFor("Pelagon GUID: guid-1 , Env: Release"));
  EXPECT_EQ(log.count("Ab12Cd34"), 0u) << "no log line carries the code";
  EXPECT_TRUE(waitUntil([&] { return services->connectionTests() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return posted.size() == 1; }));
  services->distributedCenter().removeObserver(token.value());
  grabToPng(delegate->mainWindowController()->window(), "main-window-at-launch");
}

// What is given the main window once it is made goes in before the window shows (as the menu bar
// does where the desktop has none): the window is shown once, at its final size, and not resized
// after its showing.
TEST_F(LaunchTest, WhatGoesInTheMainWindowWhenItIsMadeIsInItsFirstShowing) {
  services->scriptConnectionTests({true});
  struct SizeProbe : QObject {
    std::vector<QSize> shown, resizedAfterShow;
    bool eventFilter(QObject* object, QEvent* event) override {
      auto* w = static_cast<QWidget*>(object);
      if (event->type() == QEvent::Show) shown.push_back(w->size());
      if (event->type() == QEvent::Resize && !shown.empty()) resizedAfterShow.push_back(w->size());
      return false;
    }
  } probe;
  int made = 0;
  std::optional<bool> visibleWhenMade;
  int barHeight = 0;
  delegate = std::make_unique<AppDelegate>(services);
  delegate->whenMainWindowMade([&](AGMainWindowController& main) {
    ++made;
    visibleWhenMade = main.window()->isVisible();
    main.window()->installEventFilter(&probe);
    auto* bar = new QMenuBar;
    bar->addMenu(QStringLiteral("Aegiron"));
    barHeight = bar->sizeHint().height();
    main.adoptMenuBar(bar);
  });
  delegate->applicationWillFinishLaunching();
  delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(delegate->mainWindowController());
  QWidget* window = delegate->mainWindowController()->window();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(visibleWhenMade, std::optional<bool>(false)) << "given the window before it shows";
  EXPECT_TRUE(window->isVisible());
  ASSERT_GT(barHeight, 0);
  const QSize final(880, 540 + barHeight);
  EXPECT_EQ(window->size(), final);
  EXPECT_EQ(probe.shown, std::vector<QSize>{final}) << "shown once, at its final size";
  EXPECT_TRUE(probe.resizedAfterShow.empty()) << "not resized once shown";
  window->removeEventFilter(&probe);
  ASSERT_TRUE(waitUntil([&] { return delegate->launchFinished(); }));
}

// Crash capture comes first (the font configuration is read ahead before, by the start that makes
// the delegate, not by the delegate); the steps the main window does not need wait until it is painted and then run once each, in their order:
// the transfer library's load, the crash reporter's start, the profile's report, usage reporting,
// the opened notification, 1008, the channel's identity, the parental-control manager. The transfer library (libcurl) is not in the process when the window is
// painted, and is loaded once the launch has finished.
TEST_F(LaunchTest, TheStepsTheWindowDoesNotNeedFollowItsFirstPaint) {
  services->scriptConnectionTests({true});
  services->recordingWorkspace.setBundleIdentifier(AGMonitorBundlePath(), kAGMonitorBundleId);
  std::vector<std::string> posted;
  auto token = services->distributedCenter().addObserver(
      kAGMainAppOpenedNotification, [&](const platform::notify::DistributedNotification& n) { posted.push_back(n.name); });
  ASSERT_TRUE(token);
  std::optional<std::vector<std::string>> atFirstPaint;
  struct PaintProbe : QObject {
    std::function<void()> onPaint;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint && onPaint) std::exchange(onPaint, nullptr)();
      return false;
    }
  } probe;
  std::optional<bool> curlAtFirstPaint;
  probe.onPaint = [&] {
    atFirstPaint = services->calls();
    curlAtFirstPaint = curlMapped();
  };
  LogWaiter log;
  delegate = std::make_unique<AppDelegate>(services);
  std::vector<int> handlers;
  delegate->whenLaunchFinished([&] { handlers.push_back(1); });
  delegate->whenLaunchFinished([&] { handlers.push_back(2); });
  delegate->applicationWillFinishLaunching();
  qApp->installEventFilter(&probe);
  delegate->applicationDidFinishLaunching();
  const std::vector<std::string> before = {"light", "capture", "send 620 2 " + services->home(), "localConfig", "window",
                                           "activate"};
  EXPECT_EQ(services->calls(), before);
  EXPECT_FALSE(delegate->launchFinished());
  EXPECT_EQ(services->recordingWorkspace.launches().size(), 1u) << "the monitor is launched before the window";
  EXPECT_TRUE(posted.empty());

  ASSERT_TRUE(waitUntil([&] { return delegate->launchFinished(); }));
  qApp->removeEventFilter(&probe);
  ASSERT_TRUE(atFirstPaint) << "the window was painted";
  EXPECT_EQ(*atFirstPaint, before) << "no later step ran before the window was painted";
  EXPECT_FALSE(*curlAtFirstPaint) << "the window is painted without the transfer library";
  EXPECT_TRUE(waitUntil([] { return platform::net::transferLibraryLoaded(); }));
  EXPECT_TRUE(curlMapped());
  std::vector<std::string> after = before;
  for (const char* step : {"networking", "crash 3c04be1f58", "profile", "reportInitialize", "report 1008", "guid", "pcmInitialize"})
    after.push_back(step);
  EXPECT_EQ(services->calls(), after);
  EXPECT_EQ(handlers, (std::vector<int>{1, 2}));
  EXPECT_TRUE(log.waitFor("Pelagon GUID: guid-1 , Env: Release"));
  EXPECT_TRUE(waitUntil([&] { return posted.size() == 1; }));
  processEvents();
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(services->recordingWorkspace.launches().size(), 1u);
  services->distributedCenter().removeObserver(token.value());

  // A handler given once the launch has finished runs at once.
  bool handled = false;
  delegate->whenLaunchFinished([&] { handled = true; });
  EXPECT_TRUE(handled);
}

// A window that is never painted holds the later steps back no longer than the fallback; a delegate
// that goes before them leaves them undone.
TEST_F(LaunchTest, TheLaterStepsRunWithoutAPaintAndNotAfterTheDelegate) {
  delegate = std::make_unique<AppDelegate>(services);
  delegate->applicationWillFinishLaunching();
  delegate->applicationDidFinishLaunching();
  delegate->mainWindowController()->window()->hide();
  ASSERT_TRUE(waitUntil([&] { return delegate->launchFinished(); }, 10000));
  EXPECT_EQ(services->count("crash 3c04be1f58"), 1u);
  EXPECT_EQ(services->count("pcmInitialize"), 1u);

  delegate.reset();
  services = std::make_shared<RecordingServices>(dir);
  launch();
  delegate.reset();
  processEvents();
  for (const char* step : {"crash 3c04be1f58", "profile", "report 1008", "pcmInitialize"}) EXPECT_EQ(services->count(step), 0u) << step;
}

// The usage events of the start reach the channel once it has finished, in the order they came.
TEST(HeldEvents, TheStartsEventsWaitForItsEndAndKeepTheirOrder) {
  std::vector<int64_t> sent;
  AGHeldEvents events([&](int64_t id) { sent.push_back(id); });
  events.report(3021);
  events.report(1008);
  EXPECT_TRUE(sent.empty());
  events.open();
  EXPECT_EQ(sent, (std::vector<int64_t>{3021, 1008}));
  events.report(1012);
  events.open();
  EXPECT_EQ(sent, (std::vector<int64_t>{3021, 1008, 1012}));
}

TEST_F(LaunchTest, TheLaunchWordCountsOnlyAsTheOneArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> expected;
  } cases[] = {
      {{"/Applications/Aegiron.app/Contents/MacOS/Aegiron", "AGMainAppRuningFullScan"}, "AGMainAppRuningFullScan"},
      {{"Aegiron", "AGMainAppRuningFastScan"}, "AGMainAppRuningFastScan"},
      {{"Aegiron", "AGMainAppRuningOpenWebWindow"}, "AGMainAppRuningOpenWebWindow"},
      {{"Aegiron", "AGMainAppRuningFullScan", "x"}, std::nullopt},
      {{"Aegiron", "x", "AGMainAppRuningFullScan"}, std::nullopt},
      {{"Aegiron", "agmainappruningfullscan"}, std::nullopt},
      {{"Aegiron", "AGAppRunningNormal"}, std::nullopt},
      {{"Aegiron"}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(AGStartParamFromArguments(c.argv), c.expected) << c.argv.size();
}

TEST_F(LaunchTest, TheEnrolmentCodeComesFromThePackageName) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  } cases[] = {
      {"Aegiron_1.0_Ab12Cd34XX.pkg", "Ab12Cd34"},
      {"Aegiron_1.0_Ab12Cd34xx.PKG", "Ab12Cd34"},          // the trailer in any case
      {"Aegiron_1.0_Ab12Cd34Xx.Pkg\n", "Ab12Cd34"},
      {"Aegiron_1.0_Ab12Cd3XX.pkg", std::nullopt},         // 7 characters before "XX"
      {"_Ab12Cd34XX.pkg", std::nullopt},                   // nothing before the "_"
      {"Aegiron_Ab12Cd34XXapkg", std::nullopt},            // the dot must be a dot
      {"Aegiron_Ab12-d34XX.pkg", std::nullopt},
      {"Aegiron_Ab12Cd34XX.pk", std::nullopt},
      {"a_11111111XX.pkg b_22222222XX.pkg", "22222222"},   // the longest match on its line
      {"none here\nsecond_33333333XX.pkg\nthird_44444444XX.pkg", "33333333"},
      {"x_ab__cd_eXX.pkg", "ab__cd_e"},                    // "_" is a word character
      {"x_测试测试测试测试XX.pkg", std::nullopt},            // word characters are ASCII
  };
  for (auto& c : cases) EXPECT_EQ(AGEnrolmentCodeFromText(c.text), c.code) << c.text;
}

TEST_F(LaunchTest, AnEnrolmentFileWithoutACodeStoresNothing) {
  struct Case {
    std::string text;
    const char* logged;
  } cases[] = {{"readme.txt", "code.txt not contain pin code."},
               {std::string("\xff\xfe bad", 6), "code.txt content is nil"},
               // Larger than any package name: not read.
               {std::string(70 * 1024, 'a') + "_Ab12Cd34XX.pkg", "code.txt content is nil"}};
  for (auto& c : cases) {
    writeCode(c.text);
    services = std::make_shared<RecordingServices>(dir);
    LogWaiter log;
    launch();
    EXPECT_EQ(services->count("pin Ab12Cd34"), 0u);
    for (auto& call : services->calls()) EXPECT_NE(call.rfind("pin ", 0), 0u) << call;
    EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
    delegate.reset();
  }
  // A pipe in its place does not hold the launch up.
  std::string path = AGEnrolmentFilePath(services->home());
  ASSERT_TRUE(platform::fs::removeItem(path));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(AGReadEnrolmentCode(path).status, AGEnrolmentRead::Unreadable);
  // No file at all: nothing is logged.
  ASSERT_TRUE(platform::fs::removeItem(path));
  services = std::make_shared<RecordingServices>(dir);
  LogWaiter log;
  launch();
  EXPECT_EQ(log.count("code.txt"), 0u);
}

TEST_F(LaunchTest, TheInstallTimeOfTheFirstLaunchIsKept) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  auto defaults = platform::defaults::UserDefaults::atPath(dir + "/shared-prefs.plist");
  services->useDefaults(defaults);
  launch();
  double first = defaults->doubleValue("AppInstallTime");
  EXPECT_NEAR(first, std::chrono::duration<double>(clock->wallNow().time_since_epoch()).count(), 1);
  delegate.reset();
  clock->advance(platform::clock::seconds(86400 * 3));
  services = std::make_shared<RecordingServices>(dir);
  services->useDefaults(defaults);
  launch();
  EXPECT_DOUBLE_EQ(defaults->doubleValue("AppInstallTime"), first);
}

TEST_F(LaunchTest, TheMonitorIsLaunchedOnceWhenItDoesNotRun) {
  LogWaiter log;
  services->recordingWorkspace.setBundleIdentifier(AGMonitorBundlePath(), kAGMonitorBundleId);
  launch();
  auto launches = services->recordingWorkspace.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].bundlePath, platform::root::under(dir, "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app"));
  EXPECT_EQ(launches[0].configuration.arguments, (std::vector<std::string>{"AGAppRunningNormal"}));
  EXPECT_EQ(launches[0].configuration.options, 256u);
  EXPECT_TRUE(log.waitFor("open monitor: " + launches[0].bundlePath + ", error: (null)"));

  // The monitor runs now: the next launch starts no second one and logs nothing.
  delegate.reset();
  LogWaiter second;
  launch();
  EXPECT_EQ(services->recordingWorkspace.launches().size(), 1u);
  EXPECT_EQ(second.count("open monitor"), 0u);

  // A monitor that cannot be launched: its error is logged and nothing else changes.
  delegate.reset();
  services = std::make_shared<RecordingServices>(dir);
  services->recordingWorkspace.setLaunchError(AGMonitorBundlePath(), platform::Error("NSPOSIXErrorDomain", 2));
  LogWaiter failed;
  launch();
  EXPECT_TRUE(failed.waitFor("open monitor: " + AGMonitorBundlePath() + ", error: Error Domain=NSPOSIXErrorDomain Code=2"));
  EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
}

// The look for a running monitor begun ahead (as the start-up begins it, before the menu and the
// crash capture) is the one the launch takes: the processes are looked through once, and the
// monitor is launched exactly when that look found none.
TEST_F(LaunchTest, TheMonitorLookBegunAheadDecidesTheLaunch) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "the monitor runs" : "no monitor runs");
    services = std::make_shared<RecordingServices>(dir);
    services->recordingWorkspace.setRunning(kAGMonitorBundleId, running);
    delegate = std::make_unique<AppDelegate>(services);
    delegate->lookForMonitorAhead();
    delegate->lookForMonitorAhead();  // a second call begins no second look
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(services->recordingWorkspace.launches().size(), running ? 0u : 1u) << "decided before the window";
    EXPECT_EQ(services->recordingWorkspace.runningQueries(kAGMonitorBundleId), 1u);
    EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
    delegate.reset();
  }
}

TEST_F(LaunchTest, AFailedConnectionTestIsRetriedOnceAndLaunchGoesOn) {
  struct Case {
    std::deque<bool> answers;
    int tests;
    size_t retries;
  } cases[] = {{{true}, 1, 0}, {{false, true}, 2, 1}, {{false, false}, 2, 1}};
  for (auto& c : cases) {
    services = std::make_shared<RecordingServices>(dir);
    services->scriptConnectionTests(c.answers);
    LogWaiter log;
    launch();
    EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return services->connectionTests() == c.tests; }));
    if (c.retries) {
      EXPECT_TRUE(log.waitFor("not connect, retry..."));
    }
    // No third test, whatever the second answered.
    processEvents();
    EXPECT_EQ(services->connectionTests(), c.tests);
    EXPECT_EQ(log.count("not connect, retry..."), c.retries);
    delegate.reset();
  }
}

TEST_F(LaunchTest, UsageEvent1008IsReportedAtLaunchAndEverySixHours) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  launch();
  ASSERT_TRUE(waitUntil([&] { return delegate->launchFinished(); }));
  processEvents();
  EXPECT_EQ(services->count("report 1008"), 1u);  // once at launch, not twice
  clock->advance(platform::clock::seconds(21599));
  processEvents();
  EXPECT_EQ(services->count("report 1008"), 1u);
  clock->advance(platform::clock::seconds(1));
  ASSERT_TRUE(waitUntil([&] { return services->count("report 1008") == 2; }));
  clock->advance(platform::clock::seconds(21600));
  ASSERT_TRUE(waitUntil([&] { return services->count("report 1008") == 3; }));
  delegate.reset();  // the timer ends with the delegate
  clock->advance(platform::clock::seconds(21600));
  processEvents();
  EXPECT_EQ(services->count("report 1008"), 3u);
}
