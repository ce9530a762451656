// The application against the real daemon under a temporary root: the signed application starts
// offscreen, passes its connection test and its envelopes reach the daemon and back.
#include <gtest/gtest.h>

#include <filesystem>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/plist/Plist.h"
#include "tests/integration/DaemonFixture.h"

namespace fs = std::filesystem;
using integration::DaemonFixture;
using platform::Value;

namespace {

// A bundle under the root: Info.plist and the executable, signed with the maker's certificate.
void installBundle(DaemonFixture& fx, const std::string& bundle, const std::string& identifier,
                   const std::string& name, const std::string& built) {
  fs::path contents = fx.path(bundle) + "/Contents";
  fs::create_directories(contents / "MacOS");
  ASSERT_TRUE(platform::plist::writeFile((contents / "Info.plist").string(),
                                         Value(platform::Dictionary{{"CFBundleIdentifier", identifier},
                                                                    {"CFBundleExecutable", name},
                                                                    {"CFBundleShortVersionString", "1.0.0"}}),
                                         platform::plist::Format::Xml));
  fs::path exe = contents / "MacOS" / name;
  fs::copy_file(built, exe, fs::copy_options::overwrite_existing);
  std::string pki = DaemonFixture::pkiDir();
  platform::codesign::SigningIdentity maker{pki + "/maker.pem", pki + "/maker.key", pki + "/maker-chain.pem"};
  ASSERT_TRUE(platform::codesign::signProgram(exe.string(), identifier, maker));
}

class AppDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.startDaemon());
    fs::create_directories(fx.path("/Users/demo/Library"));
    installBundle(fx, "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app",
                  "com.veltrano.Aegiron.monitor", "AGMonitor", AG_MONITOR_EXECUTABLE);
  }
  void TearDown() override {
    if (app) app->stop();  // the driver ends the event loop
    if (plain && plain->isRunning()) {
      plain->terminate();
      plain->waitForExit();
    }
    // The monitor the application started: asked to end, then waited for.
    integration::LogWatcher monitorRecord(peer::recordPathFor("AGMonitor"));
    if (fs::exists(peer::recordPathFor("AGMonitor"))) {
      (void)platform::notify::DistributedNotificationCenter::defaultCenter().post("AGMonitorTestCommand", {},
                                                                                  platform::Dictionary{{"command", "exit"}});
      monitorRecord.waitFor([](const std::vector<std::string>& lines) {
        return !lines.empty() && lines.back() == "exit";
      });
    }
  }
  // Starts the application (the real start-up with a test driver) as the signed application.
  void startApp(const char* built) {
    installBundle(fx, "/Applications/Aegiron.app", "com.veltrano.Aegiron", "Aegiron", built);
    std::string exe = fx.path("/Applications/Aegiron.app/Contents/MacOS/Aegiron");
    platform::proc::SpawnOptions options;
    options.path = exe;
    options.argv = {exe};
    options.environment = std::vector<std::string>{"AEGIRON_ROOT=" + fx.root(), "QT_QPA_PLATFORM=offscreen",
                                                   "AEGIRON_CONSOLE_USER=demo", "XDG_RUNTIME_DIR=" + fx.path("/var/run"),
                                                   "PATH=/usr/bin:/bin", "HOME=" + fx.path("/Users/demo")};
    options.stdinMode = platform::proc::Stdio::Pipe;
    options.stdoutMode = platform::proc::Stdio::Pipe;
    bool driven = std::string(built) == AG_APP_PROBE_EXECUTABLE;
    if (!driven) options.stdinMode = options.stdoutMode = platform::proc::Stdio::Null;
    auto child = platform::proc::Child::spawn(std::move(options));
    ASSERT_TRUE(child);
    if (driven) app = std::make_unique<integration::ClientProcess>(child.value(), exe);
    else plain = child.value();
  }
  DaemonFixture fx;
  std::unique_ptr<integration::ClientProcess> app;      // the application with its test driver
  std::shared_ptr<platform::proc::Child> plain;          // the application as it ships
};

}  // namespace

TEST_F(AppDaemonTest, TheApplicationStartsOffscreenAndPassesItsConnectionTest) {
  integration::LogWatcher appLog(fx.path("/Library/Logs/Aegiron/Aegiron.log"));
  startApp(AG_APP_EXECUTABLE);
  ASSERT_TRUE(appLog.waitForLine("replyString = OK"));
  EXPECT_TRUE(appLog.waitForLine("args[0] " + fx.path("/Applications/Aegiron.app/Contents/MacOS/Aegiron")));
  EXPECT_FALSE(appLog.waitForLine("not connect, retry...", std::chrono::milliseconds(200)));
  // The daemon admitted it as the application.
  EXPECT_TRUE(fx.daemonLog().waitForLine("connectProcName = Aegiron"));
  // The monitor login item was started with the launch word and reached the daemon.
  integration::LogWatcher monitor(peer::recordPathFor("AGMonitor"));
  EXPECT_TRUE(monitor.waitForLine("launch AGAppRunningNormal"));
  EXPECT_TRUE(monitor.waitForLine("daemon OK"));
}

TEST_F(AppDaemonTest, EnvelopesOfTheApplicationReachTheDaemonAndItsRepliesComeBack) {
  startApp(AG_APP_PROBE_EXECUTABLE);
  ASSERT_TRUE(app->waitForLine("ready"));
  EXPECT_EQ(app->test(), "OK");
  app->send(300, Value(kAGEmptyMessage));
  auto reply = app->waitForMessage(301);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fromNode, 3u);  // the scan history goes to node 3 of the application
  EXPECT_TRUE(reply->msgData.isArray());
}

// The daemon takes the application's home from 620 and passes messages of the monitor on to the
// application.
TEST_F(AppDaemonTest, TheDaemonTakesTheHomeAndRelaysMessagesToTheApplication) {
  startApp(AG_APP_PROBE_EXECUTABLE);
  ASSERT_TRUE(app->waitForLine("ready"));
  EXPECT_TRUE(fx.daemonLog().waitForLine("home path: " + fx.path("/Users/demo")));
  auto monitor = fx.startClient(integration::ClientSpec::monitor());
  ASSERT_EQ(monitor->test(), "OK");
  monitor->send(703, Value(int64_t(3600)));
  auto relayed = app->waitForMessage(703);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->msgData, Value(int64_t(3600)));
  auto other = fx.startClient(integration::ClientSpec::updater());
  other->send(500, Value(kAGEmptyMessage));
  EXPECT_TRUE(app->waitForMessage(500));
}
