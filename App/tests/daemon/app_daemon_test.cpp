// The application against the real daemon under a temporary root: the signed application starts on
// a display of the test's own with a window manager (offscreen only where no X server starts),
// passes its connection test and its envelopes reach the daemon and back; its windows are on screen.
#include <gtest/gtest.h>
#include "aegiron_build_paths.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crashreport/crash/capture/FNCRawCrashConverter.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/backend/testing/BackendServer.h"
#include "peers/reportserver/testing/ReportServer.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/plist/Plist.h"
#include "platform/proc/ProcFs.h"
#include "platform/testing/Testing.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/Supervisor.h"
#include "tests/integration/SystemTestSupport.h"
#include "tests/integration/XDisplay.h"
#include "tests/integration/x/XWindows.h"

namespace fs = std::filesystem;
using integration::DaemonFixture;
using integration::XDisplay;
using platform::Value;

namespace {

// A bundle under the root: Info.plist and the executable, signed with the maker's certificate.
void installBundle(DaemonFixture& fx, const std::string& bundle, const std::string& identifier,
                   const std::string& name, const std::string& built) {
  ASSERT_NO_THROW(fx.installBundle(bundle, identifier, name, built));
}

// The standard antivirus test string, kept in two halves so that no file of the repository is one.
std::string testString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

using platform::testing::writeFile;

std::string screenshotFolder() {
  const char* dir = std::getenv("AEGIRON_SCREENSHOT_DIR");
  std::string folder = dir && *dir ? std::string(dir) : std::string(AEGIRON_BINARY_DIR) + "/screenshots";
  fs::create_directories(folder);
  return folder;
}

// The application's channel settings in its bundle, pointing at a test back end.
void writeChannelSettings(DaemonFixture& fx, const backend::BackendServer& server) {
  std::string resources = fx.path("/Applications/Aegiron.app/Contents/Resources");
  fs::create_directories(resources);
  ASSERT_TRUE(platform::plist::writeFile(
      resources + "/channel.plist",
      Value(platform::Dictionary{{"LCString", "LCCODE0123456789"},
                                 {"productKey", server.productKey()},
                                 {"SM2PublicKey", server.publicKeyHex()},
                                 {"isReleaseEnv", true},
                                 {"releaseHTTPURL", server.url("main")},
                                 {"releaseHTTPURL_IPv4", server.url("ipv4")},
                                 {"testHTTPURL", server.url("main")},
                                 {"testHTTPURL_IPv4", server.url("ipv4")},
                                 {"CAFile", server.caFile()},
                                 {"requiresProtectedTraffic", true}}),
      platform::plist::Format::Xml));
}

// The value of "field":"..." in a journal line.
std::string jsonText(const std::string& line, const std::string& field) {
  std::string key = "\"" + field + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

// Whether a feature report (3651) after entry `since` carries the feature id, waiting for the reports
// as they come (each usage event is reported as it happens).
bool waitForFeature(const backend::BackendServer& server, int64_t featureId, int since) {
  std::string mark = "\"featureId\":" + std::to_string(featureId) + ",";
  auto deadline = std::chrono::steady_clock::now() + integration::kWait;
  for (size_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
    auto reports = server.waitJournal("kind=item&cmd=3651", int(seen) + 1, std::chrono::seconds(2), since);
    for (const std::string& r : reports)
      if (r.find(mark) != std::string::npos) return true;
    seen = reports.size();
  }
  return false;
}

class AppDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.startDaemon());
    display = std::make_unique<integration::TestDisplay>(fx.path("/var/test-display"));
    fs::create_directories(fx.path("/Users/demo/Library"));
    // The application's version queries go to a closed loopback port, never out.
    fs::create_directories(fx.path("/Library/Application Support/Aegiron"));
    ASSERT_TRUE(platform::plist::writeFile(
        fx.path("/Library/Application Support/Aegiron/AGSharedState.plist"),
        Value(platform::Dictionary{{"Update", Value(platform::Dictionary{{"versionQueryUrl", "http://127.0.0.1:1/version"}})}}),
        platform::plist::Format::Xml));
    installBundle(fx, "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app",
                  "com.veltrano.Aegiron.monitor", "AGMonitor", AG_MONITOR_EXECUTABLE);
  }
  void TearDown() override {
    if (app) app->stop();  // the driver ends the event loop
    for (auto& child : plains)
      if (child->isRunning()) {
        child->terminate();
        child->waitForExit();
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
    // Whatever still runs from the root (a monitor that was not yet listening when asked, or not
    // yet recording) is ended by its pid: left behind, it would hold the test's output open.
    integration::killProcessesUnder(fx.root());
  }
  // Starts the application (the real start-up with a test driver) as the signed application.
  // extra: more environment entries ("NAME=value"; one naming QT_QPA_PLATFORM replaces the test's
  // display); words: launch words after the program's name.
  void startApp(const char* built, const std::vector<std::string>& extra = {}, const std::vector<std::string>& words = {}) {
    // Installed once per program (a running one cannot be written over).
    if (installedFrom != built) installBundle(fx, "/Applications/Aegiron.app", "com.veltrano.Aegiron", "Aegiron", built);
    installedFrom = built;
    std::string exe = fx.path("/Applications/Aegiron.app/Contents/MacOS/Aegiron");
    platform::proc::SpawnOptions options;
    options.path = exe;
    options.argv = {exe};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    std::vector<std::string> environment{"AEGIRON_ROOT=" + fx.root(), "AEGIRON_CONSOLE_USER=demo",
                                         "XDG_RUNTIME_DIR=" + fx.path("/var/run"), "PATH=/usr/bin:/bin",
                                         "HOME=" + fx.path("/Users/demo")};
    bool platformGiven = false;
    for (const std::string& e : extra) platformGiven = platformGiven || e.rfind("QT_QPA_PLATFORM=", 0) == 0;
    if (!platformGiven) environment.insert(environment.end(), display->environment().begin(), display->environment().end());
    // An extra entry replaces the one of the same name.
    for (const std::string& e : extra) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(environment, [&](const std::string& old) { return old.rfind(name, 0) == 0; });
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    options.environment = environment;
    options.stdinMode = platform::proc::Stdio::Pipe;
    options.stdoutMode = platform::proc::Stdio::Pipe;
    bool driven = std::string(built) == AG_APP_PROBE_EXECUTABLE;
    if (!driven) options.stdinMode = options.stdoutMode = platform::proc::Stdio::Null;
    auto child = platform::proc::Child::spawn(std::move(options));
    ASSERT_TRUE(child);
    if (driven) {
      app = std::make_unique<integration::ClientProcess>(child.value(), exe);
    } else {
      plain = child.value();
      plains.push_back(plain);
    }
  }
  // A window command of the driver; its answer after "ui " (or the error line).
  std::string ui(const std::string& command) {
    auto line = app->ask(command, "ui");
    if (!line) return "no answer";
    return line->rfind("ui ", 0) == 0 ? line->substr(3) : *line;
  }
  // Repeats a window command until its answer is expected (each answer is a round trip through the
  // application's event loop), within the fixture's deadline.
  bool uiUntil(const std::string& command, const std::string& expected) {
    return platform::testing::eventually([&] { return ui(command) == expected; }, integration::kWait);
  }
  // Whether the screen shows at least percent of the window's pixels (asked until it does, within
  // the deadline: drawing on a real display takes its time).
  bool onScreen(const std::string& window, int percent) {
    return platform::testing::eventually([&] {
      std::string answer = ui("onscreen " + window);
      return answer.rfind("onscreen ", 0) == 0 && std::stoi(answer.substr(9)) >= percent;
    }, integration::kWait);
  }
  ::testing::AssertionResult shown(const std::string& path, const std::string& parent = {}) {
    return display->shown([this](const std::string& command) { return ui(command); }, path, parent);
  }
  DaemonFixture fx;
  std::unique_ptr<integration::TestDisplay> display;
  std::unique_ptr<integration::ClientProcess> app;      // the application with its test driver
  std::shared_ptr<platform::proc::Child> plain;          // the application as it ships, the last started
  std::vector<std::shared_ptr<platform::proc::Child>> plains;  // all of them
  std::string installedFrom;                             // the program installed as the application
};

}  // namespace

TEST_F(AppDaemonTest, TheApplicationStartsAndPassesItsConnectionTest) {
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
  // The monitor the application started holds the monitor's role; the test's monitor takes it
  // once that one has gone (a monitor refused while the daemon has not yet seen it go tries again).
  const std::string started = fx.path("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app");
  ASSERT_TRUE(fx.daemonLog().waitForLine("exe=" + started + "/"));
  auto startedMonitors = [&] {
    std::vector<pid_t> pids;
    for (const auto& p : platform::proc::ProcFs().list())
      if (p.path.rfind(started + "/", 0) == 0) pids.push_back(p.pid);
    return pids;
  };
  for (pid_t pid : startedMonitors()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(platform::testing::eventually([&] { return startedMonitors().empty(); }, integration::kWait));
  auto refusals = [&] {
    size_t n = 0;
    for (auto& l : fx.daemonLog().messages()) n += l.find("is refused the monitor's role") != std::string::npos;
    return n;
  };
  std::unique_ptr<integration::ClientProcess> monitor;
  ASSERT_TRUE(platform::testing::eventually(
      [&] {
        size_t before = refusals();
        monitor = fx.startClient(integration::ClientSpec::monitor());
        if (monitor->test() == "OK" && refusals() == before) return true;
        monitor->stop();
        return false;
      },
      integration::kWait));
  monitor->send(703, Value(int64_t(3600)));
  auto relayed = app->waitForMessage(703);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->msgData, Value(int64_t(3600)));
  auto other = fx.startClient(integration::ClientSpec::updater());
  other->send(500, Value(kAGEmptyMessage));
  EXPECT_TRUE(app->waitForMessage(500));
}

// The started application makes its main menu once its look is set; the menu still sits in the main
// window with the antivirus page below it.
TEST_F(AppDaemonTest, TheStartedApplicationShowsItsMenuInTheMainWindowAboveThePage) {
  startApp(AG_APP_PROBE_EXECUTABLE);
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("visible mainView/quickScanButton", "visible 1"));
  EXPECT_EQ(ui("visible AGMainWindowController/mainMenu"), "visible 1");
  EXPECT_EQ(ui("visible AGMainWindowController/AGMainView"), "visible 1");
  EXPECT_TRUE(shown("AGMainWindowController"));
}

// On a desktop's display the menu bar asks the session bus whether the desktop shows menus of its
// own (the application connects to the bus while its window is built). Where no menu registrar
// runs on the bus, the menu sits in the main window above the page, as it does without a bus.
TEST_F(AppDaemonTest, WithASessionBusTheMenuStillSitsInTheMainWindowAboveThePage) {
  const std::string bus = fx.path("/var/run/session-bus");
  platform::proc::SpawnOptions options;
  options.path = "/usr/bin/dbus-daemon";
  options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus};
  options.stdinMode = options.stdoutMode = options.stderrMode = platform::proc::Stdio::Null;
  auto daemon = platform::proc::Child::spawn(std::move(options));
  ASSERT_TRUE(daemon) << "no dbus-daemon (scripts/setup installs it)";
  ASSERT_TRUE(integration::system::waitUntil([&] { return fs::exists(bus); }, std::chrono::seconds(20)));
  const std::string address = "unix:path=" + bus;
  // The clients on the bus: its unique names (":1.N"), the asking dbus-send's own among them.
  auto clients = [&] {
    std::string command = "/usr/bin/dbus-send --bus='" + address +
                          "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames";
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
    size_t count = 0;
    for (size_t at = out.find("\":1."); at != std::string::npos; at = out.find("\":1.", at + 1)) ++count;
    return count;
  };
  ASSERT_EQ(clients(), 1u) << "the bus runs, with no client but the one asking";

  startApp(AG_APP_PROBE_EXECUTABLE, {"DBUS_SESSION_BUS_ADDRESS=" + address});
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("visible mainView/quickScanButton", "visible 1"));
  EXPECT_EQ(ui("visible AGMainWindowController/mainMenu"), "visible 1");
  EXPECT_EQ(ui("visible AGMainWindowController/AGMainView"), "visible 1");
  EXPECT_TRUE(shown("AGMainWindowController"));
  if (display->onX()) { EXPECT_GE(clients(), 2u) << "the application asked the bus"; }
  app->stop();
  app.reset();
  daemon.value()->terminate();
  daemon.value()->waitForExit();
}

TEST_F(AppDaemonTest, AQuickScanFromTheButtonFindsCleansAndRecordsTheThreat) {
  const std::string home = fx.path("/Users/demo");
  const std::string infected = home + "/Downloads/invoice.com";
  writeFile(infected, testString());
  writeFile(home + "/Documents/notes.txt", "nothing to see");
  startApp(AG_APP_PROBE_EXECUTABLE);
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("visible mainView/quickScanButton", "visible 1"));
  ASSERT_EQ(ui("text mainView/quickScanButton"), "text 闪电杀毒");
  ASSERT_EQ(ui("click mainView/quickScanButton"), "clicked");

  // The bar while the scan runs and fills: it never moves back.
  std::vector<double> bar;
  bool result = platform::testing::eventually([&] {
    std::string value = ui("value scanView/scanProgressView");
    if (value.rfind("value ", 0) == 0) bar.push_back(std::stod(value.substr(6)));
    return ui("visible scanResultView") == "visible 1";
  }, integration::kWait);
  ASSERT_TRUE(result) << "the threat list did not show";
  ASSERT_FALSE(bar.empty());
  for (size_t i = 1; i < bar.size(); ++i) EXPECT_GE(bar[i], bar[i - 1]) << "the bar moved back at reading " << i;
  EXPECT_EQ(ui("value scanView/scanProgressView"), "value 1.000000");
  // The folder rows of the quick scan: the user's two folders and the catch-all entry.
  EXPECT_EQ(ui("rows scanView/scanTableView"), "rows 3");
  EXPECT_EQ(ui("cell scanView/scanTableView 2 folderPathLabel"), "text 其它文件");
  // Paths as the system names them, not with the test's root before them.
  EXPECT_EQ(ui("cell scanView/scanTableView 1 folderPathLabel"), "text /home/demo/Downloads");
  EXPECT_EQ(ui("text scanResultView/scanResultTitleLabel"), "text 扫描完成，发现1个恶意文件");
  EXPECT_EQ(ui("rows scanResultView/resultableView"), "rows 1");
  EXPECT_EQ(ui("cell scanResultView/resultableView 0 fileNameLabel"), "text invoice.com");
  std::string virusType = ui("cell scanResultView/resultableView 0 virusTypeLabel");
  EXPECT_EQ(virusType.rfind("text ", 0), 0u);
  EXPECT_NE(virusType, "text 未知类型") << "the engine names the test file";
  EXPECT_NE(virusType, "text ");
  std::string folder = screenshotFolder();
  EXPECT_EQ(ui("grab scanResultView " + folder + "/app-daemon-threat-list.png"), "grabbed " + folder + "/app-daemon-threat-list.png");

  // "立即清理": the daemon quarantines the file; the badge counts it.
  ASSERT_EQ(ui("click scanResultView/cleanButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible cleanResultView", "visible 1"));
  EXPECT_FALSE(fs::exists(infected));
  EXPECT_TRUE(uiUntil("text mainView/quarantineButton", "text 隔离区(1)"));
  app->send(kAGMsgQuarantineList, Value(kAGEmptyMessage));
  bool listed = false;
  while (!listed) {
    auto list = app->waitForMessage(kAGMsgQuarantineListReply);
    ASSERT_TRUE(list);
    for (const Value& v : list->msgData.asArray() ? *list->msgData.asArray() : platform::Array{})
      if (auto q = v.objectAs<AGQuarantineFileMessage>(); q && q->origPath == infected) listed = true;
  }
  // The summary is in the scan history, with the detection.
  app->send(kAGMsgScanLogList, Value(kAGEmptyMessage));
  auto history = app->waitForMessage(kAGMsgScanLogListReply);
  ASSERT_TRUE(history);
  ASSERT_TRUE(history->msgData.asArray());
  bool recorded = false;
  for (const Value& v : *history->msgData.asArray()) {
    auto row = v.objectAs<AGVirusScanLogMessage>();
    if (row && row->scanType == 0 && !row->isCancled && row->virusData.size() == 1 &&
        row->virusData[0]->virusFilePath == infected)
      recorded = true;
  }
  EXPECT_TRUE(recorded);
  ASSERT_EQ(ui("click cleanResultView/completeButton"), "clicked");
  EXPECT_EQ(ui("visible mainView"), "visible 1");
  EXPECT_EQ(ui("grab mainView " + folder + "/app-daemon-main.png"), "grabbed " + folder + "/app-daemon-main.png");
}

// The user and system ticks a process has used so far (none once it is gone).
std::optional<uint64_t> cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto line = platform::proc::parseStatLine(text);
  if (!line) return std::nullopt;
  return line->userTicks + line->systemTicks;
}

TEST_F(AppDaemonTest, ShowingAScanOfManySmallFilesCostsTheApplicationLessThanTheDaemon) {
  // 84 folders of 1,000 small files in the user's documents: one 155 and one 165 for each.
  const std::string documents = fx.path("/Users/demo/Documents");
  for (int folder = 0; folder < 84; ++folder) {
    std::string dir = documents + "/many/" + std::to_string(folder);
    fs::create_directories(dir);
    for (int file = 0; file < 1000; ++file) {
      std::ofstream out(dir + "/note-" + std::to_string(file) + ".txt");
      out << "a small file " << folder << " " << file << "\n";
    }
  }
  startApp(AG_APP_PROBE_EXECUTABLE);
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("visible mainView/quickScanButton", "visible 1"));
  pid_t daemon = fx.daemonPid();
  auto appBefore = cpuTicks(app->pid()), daemonBefore = cpuTicks(daemon);
  ASSERT_TRUE(appBefore && daemonBefore);
  ASSERT_EQ(ui("click mainView/quickScanButton"), "clicked");
  // Looked at twice a second, as a person would (each look is a round trip through the page).
  bool ended = false;
  for (int look = 0; look < 2 * 600 && !ended; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ended = ui("visible scanView") != "visible 1" || ui("value scanView/scanProgressView") == "value 1.000000";
  }
  ASSERT_TRUE(ended) << "the scan did not end";
  auto appAfter = cpuTicks(app->pid()), daemonAfter = cpuTicks(daemon);
  ASSERT_TRUE(appAfter && daemonAfter);
  uint64_t appUsed = *appAfter - *appBefore, daemonUsed = *daemonAfter - *daemonBefore;
  std::printf("showing the scan of 84,000 files: the application %llu ticks, the daemon %llu ticks\n",
              (unsigned long long)appUsed, (unsigned long long)daemonUsed);
  EXPECT_LT(appUsed, daemonUsed) << "the page costs more than the scan it shows";
  std::string folder = screenshotFolder();
  EXPECT_EQ(ui("grab AGMainWindowController " + folder + "/app-daemon-many-files-scanned.png"),
            "grabbed " + folder + "/app-daemon-many-files-scanned.png");
}

TEST_F(AppDaemonTest, TheQuarantineWindowRestoresAndDeletesAndTheScanLogShowsTheScan) {
  const std::string home = fx.path("/Users/demo");
  const std::string a = home + "/Downloads/a.com", b = home + "/Downloads/b.com", c = home + "/Documents/c.com";
  // A path as users are shown it: as the system names it, without the test's root.
  auto asShown = [&](const std::string& path) { return path.substr(fx.root().size()); };
  for (auto* path : {&a, &b, &c}) writeFile(*path, testString());
  startApp(AG_APP_PROBE_EXECUTABLE);
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("visible mainView/quickScanButton", "visible 1"));
  ASSERT_EQ(ui("click mainView/quickScanButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible scanResultView", "visible 1"));
  ASSERT_EQ(ui("rows scanResultView/resultableView"), "rows 3");
  ASSERT_EQ(ui("click scanResultView/cleanButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible cleanResultView", "visible 1"));
  ASSERT_EQ(ui("click cleanResultView/completeButton"), "clicked");
  ASSERT_TRUE(uiUntil("text mainView/quarantineButton", "text 隔离区(3)"));
  for (auto* path : {&a, &b, &c}) EXPECT_FALSE(fs::exists(*path));

  // The quarantine window lists the three files, all selected.
  ASSERT_EQ(ui("click mainView/quarantineButton"), "clicked");
  ASSERT_TRUE(uiUntil("rows AGQuarantineView/tableView", "rows 3"));
  EXPECT_TRUE(shown("AGQuarantineView", "AGMainWindowController"));
  auto rowOf = [&](const std::string& path) {
    for (int i = 0; i < 3; ++i)
      if (ui("cell AGQuarantineView/tableView " + std::to_string(i) + " pathLabel") == "text " + asShown(path)) return i;
    return -1;
  };
  std::string folder = screenshotFolder();
  EXPECT_EQ(ui("grab AGQuarantineView " + folder + "/app-daemon-quarantine.png"), "grabbed " + folder + "/app-daemon-quarantine.png");

  // Restore one file, after the confirmation: it is back in place and its row is gone.
  ASSERT_EQ(ui("click AGQuarantineView/selectAllButton"), "clicked");  // all off
  int rowA = rowOf(a);
  ASSERT_GE(rowA, 0);
  ASSERT_EQ(ui("cell AGQuarantineView/tableView " + std::to_string(rowA) + " checkBox click"), "clicked");
  ASSERT_EQ(ui("click AGQuarantineView/restoreButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGAlertWindow/negativeButton", "visible 1"));
  EXPECT_TRUE(shown("AGAlertWindow", "AGQuarantineView"));
  ASSERT_EQ(ui("text AGAlertWindow/negativeButton"), "text 恢复");
  ASSERT_EQ(ui("click AGAlertWindow/negativeButton"), "clicked");
  ASSERT_TRUE(uiUntil("toasts", "toasts 1 1 已恢复"));
  EXPECT_TRUE(uiUntil("rows AGQuarantineView/tableView", "rows 2"));
  std::ifstream restored(a, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), testString());

  // Restore both others while something else now stands at one's place: one fails.
  writeFile(c, "a new file the user made");
  ASSERT_EQ(ui("click AGQuarantineView/selectAllButton"), "clicked");  // all on
  ASSERT_EQ(ui("click AGQuarantineView/restoreButton"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGAlertWindow/negativeButton", "visible 1"));
  ASSERT_EQ(ui("click AGAlertWindow/negativeButton"), "clicked");
  ASSERT_TRUE(uiUntil("toasts", "toasts 2 2 部分文件恢复失败"));
  EXPECT_TRUE(fs::exists(b));
  ASSERT_TRUE(uiUntil("rows AGQuarantineView/tableView", "rows 1"));
  EXPECT_EQ(ui("cell AGQuarantineView/tableView 0 pathLabel"), "text " + asShown(c));

  // Delete the one left, without a confirmation: the store is empty.
  ASSERT_EQ(ui("click AGQuarantineView/deleteButton"), "clicked");
  ASSERT_TRUE(uiUntil("toasts", "toasts 3 1 已删除"));
  EXPECT_TRUE(uiUntil("visible AGQuarantineView/emptyView", "visible 1"));
  EXPECT_TRUE(uiUntil("text mainView/quarantineButton", "text 隔离区"));
  std::ifstream untouched(c, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(untouched), {}), "a new file the user made");

  // The scan log lists the scan with its threats; the detail names them.
  ASSERT_EQ(ui("click mainView/logButton"), "clicked");
  ASSERT_TRUE(uiUntil("rows AGVirusScanLogView/tableView", "rows 1"));
  EXPECT_TRUE(shown("AGVirusScanLogView", "AGMainWindowController"));
  EXPECT_EQ(ui("cell AGVirusScanLogView/tableView 0 scanTypeLabel"), "text 闪电查杀");
  EXPECT_EQ(ui("cell AGVirusScanLogView/tableView 0 scanResultLabel"), "text 有风险");
  EXPECT_EQ(ui("grab AGVirusScanLogView " + folder + "/app-daemon-scan-log.png"), "grabbed " + folder + "/app-daemon-scan-log.png");
  ASSERT_EQ(ui("cell AGVirusScanLogView/tableView 0 detailButton click"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGLogDetailView/textView", "visible 1"));
  EXPECT_TRUE(shown("AGLogDetailView", "AGVirusScanLogView"));
  std::string detail = ui("text AGLogDetailView/textView");
  EXPECT_NE(detail.find("扫描类型：闪电查杀"), std::string::npos) << detail;
  EXPECT_NE(detail.find("发现风险文件：3个"), std::string::npos) << detail;
  for (auto* path : {&a, &b, &c}) {
    EXPECT_NE(detail.find(". " + asShown(*path) + "\\n"), std::string::npos) << *path;
    EXPECT_EQ(detail.find(fx.root()), std::string::npos) << "the test's root is shown";
  }
  EXPECT_EQ(ui("grab AGLogDetailView " + folder + "/app-daemon-scan-log-detail.png"), "grabbed " + folder + "/app-daemon-scan-log-detail.png");
}

TEST_F(AppDaemonTest, OnAFreshRootTheApplicationRegistersReportsItsProfileAndKeepsItsGuid) {
  auto started = backend::BackendServer::start(backend::buildOptions(fx.path("/backend")));
  ASSERT_TRUE(started) << started.error().description();
  auto& server = *started.value();
  installBundle(fx, "/Applications/Aegiron.app", "com.veltrano.Aegiron", "Aegiron", AG_APP_EXECUTABLE);
  writeChannelSettings(fx, server);

  integration::LogWatcher appLog(fx.path("/Library/Logs/Aegiron/Aegiron.log"));
  startApp(AG_APP_EXECUTABLE);
  // The channel registers the device; the back end allotted its GUID.
  auto registered = server.waitJournal("kind=item&cmd=3", 1);
  ASSERT_GE(registered.size(), 1u) << "no GUID registration";
  std::string guid;
  ASSERT_TRUE(appLog.waitFor([&](const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      size_t at = l.find("Pelagon GUID: ");
      if (at == std::string::npos) continue;
      std::string rest = l.substr(at + 14);
      std::string g = rest.substr(0, rest.find(" , Env: "));
      if (!g.empty()) guid = g;
    }
    return !guid.empty();
  })) << "the application never logged its GUID";
  // The profile report (1053) and the launch's usage event (1008, a feature record, 3651) under it.
  auto profile = server.waitJournal("kind=item&cmd=1053&reply.decoded.result=0", 1);
  ASSERT_GE(profile.size(), 1u) << "no accepted profile report";
  EXPECT_EQ(jsonText(profile[0], "guid"), guid);
  EXPECT_TRUE(waitForFeature(server, 1008, 0)) << "the launch's usage event is not among the feature reports";
  EXPECT_TRUE(appLog.waitForLine("Env: Release"));
  EXPECT_EQ(server.journal("kind=item&cmd=3").size(), 1u) << "one registration";

  // A restart on the same root keeps the GUID: no second registration, the same GUID in the log.
  int since = server.journalLast();
  plain->terminate();
  plain->waitForExit();
  integration::LogWatcher again(fx.path("/Library/Logs/Aegiron/Aegiron.log"));
  size_t before = again.messages().size();
  startApp(AG_APP_EXECUTABLE);
  ASSERT_TRUE(again.waitFor([&](const std::vector<std::string>& lines) {
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("Pelagon GUID: " + guid + " , Env: Release") != std::string::npos) return true;
    return false;
  })) << "the restarted application does not name the same GUID";
  // Its requests go out under that GUID; none asks for a new one.
  auto later = server.waitJournal("kind=item&cmd=3651", 1, std::chrono::seconds(20), since);
  ASSERT_GE(later.size(), 1u);
  EXPECT_EQ(jsonText(later[0], "guid"), guid);
  EXPECT_TRUE(server.journal("kind=item&cmd=3", since).empty()) << "registered again";
}

TEST_F(AppDaemonTest, OnARealDisplayTheFullDiskAccessAlertIsOnScreenOverTheMainWindow) {
  // A desktop's display (with a window manager) and a bare X server (which stacks windows in the
  // order they are mapped, nothing more).
  for (bool windowManager : {true, false}) {
    std::string where = windowManager ? "with a window manager" : "on a bare X server";
    XDisplay x(fx.path(windowManager ? "/var/display-wm" : "/var/display"), windowManager);
    ASSERT_FALSE(x.display().empty()) << "no X display for the test (scripts/setup installs xvfb and openbox): " << x.error();
    for (const char* os : {"12.0", "10.15.7"}) {
      std::string label = where + ", " + os;
      startApp(AG_APP_PROBE_EXECUTABLE, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display(), "AEGIRON_FULL_DISK_ACCESS=0",
                                         std::string("AEGIRON_OS_VERSION=") + os});
      ASSERT_TRUE(app->waitForLine("ready"));
      ASSERT_TRUE(uiUntil("exposed AGMainWindowController", "exposed 1")) << label << ": the main window is not on screen";
      ASSERT_TRUE(uiUntil("exposed VXAlertViewController", "exposed 1")) << label << ": the alert is not on screen";
      // And it is what the screen shows there: above the main window, not hidden behind it.
      EXPECT_TRUE(onScreen("VXAlertViewController", 90)) << label << ": the alert is covered ("
                                                          << ui("onscreen VXAlertViewController") << ")";
      EXPECT_EQ(ui("text VXAlertViewController/alertTitle"), "text 需授予完全磁盘访问权限才能查杀病毒");
      std::string shot = screenshotFolder() + "/display-full-disk-alert-" + (windowManager ? "wm-" : "bare-") + os + ".png";
      EXPECT_EQ(ui("screen " + shot), "grabbed " + shot);
      // "前往授权": the guide of the system, on screen and inside it.
      EXPECT_EQ(ui("click VXAlertViewController/okButton"), "clicked");
      const char* guide = std::string(os) == "12.0" ? "AGCommonTipsWindow" : "VXPermissionGuideWndController";
      EXPECT_TRUE(uiUntil(std::string("exposed ") + guide, "exposed 1")) << label;
      EXPECT_TRUE(onScreen(guide, 90)) << label << ": the guide is covered";
      if (std::string(os) != "12.0") {
        // The older guide is taller than this 768-pixel screen at its image's height: it stays on it.
        EXPECT_EQ(ui("inscreen VXPermissionGuideWndController"), "inscreen 1") << label;
        EXPECT_EQ(ui("visible VXPermissionGuideWndController/confirmButton"), "visible 1");
      }
      shot = screenshotFolder() + "/display-full-disk-guide-" + (windowManager ? "wm-" : "bare-") + os + ".png";
      ui("screen " + shot);
      app->stop();
      app.reset();
    }
  }
}

// Without the setting, the access is whether the console user can read the protected folders. The
// application runs as root here, so the user is the owner of the home: a user of the root's own.
TEST_F(AppDaemonTest, OnARealDisplayAnUnreadableDownloadsFolderIsNamedAndOpenedInTheFileManager) {
  XDisplay x(fx.path("/var/display-wm"), true);
  ASSERT_FALSE(x.display().empty()) << "no X display for the test (scripts/setup installs xvfb and openbox): " << x.error();
  constexpr uid_t kUser = 4242;
  const std::string home = fx.path("/Users/demo");
  for (const char* sub : {"", "/Documents", "/Downloads", "/Desktop"}) {
    fs::create_directories(home + sub);
    ASSERT_EQ(::chown((home + sub).c_str(), kUser, kUser), 0);
  }
  // The desktop's opener records what it is asked to open.
  const std::string opened = fx.path("/testbin/opened.txt");
  fs::create_directories(fx.path("/testbin"));
  std::ofstream(fx.path("/testbin/xdg-open")) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  fs::permissions(fx.path("/testbin/xdg-open"), fs::perms::owner_all);
  const std::vector<std::string> environment{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display(),
                                             "PATH=" + fx.path("/testbin") + ":/usr/bin:/bin"};

  ASSERT_EQ(::chmod((home + "/Downloads").c_str(), 0), 0);
  startApp(AG_APP_PROBE_EXECUTABLE, environment);
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("exposed VXAlertViewController", "exposed 1")) << "the alert is not on screen";
  EXPECT_TRUE(onScreen("VXAlertViewController", 90)) << "the alert is covered (" << ui("onscreen VXAlertViewController") << ")";
  EXPECT_EQ(ui("text VXAlertViewController/alertTitle"), "text 需恢复文件夹的读取权限才能查杀病毒");
  EXPECT_EQ(ui("text VXAlertViewController/alertDescription"),
            "text 无法读取“/home/demo/Downloads”，杀毒服务自有权限，无需在设置中授权。");
  EXPECT_EQ(ui("text VXAlertViewController/okButton"), "text 查看方法");
  std::string shot = screenshotFolder() + "/display-unreadable-folder-alert.png";
  EXPECT_EQ(ui("screen " + shot), "grabbed " + shot);
  // The guide names the folder, its owner and mode, and how to mend it; its button opens the home.
  EXPECT_EQ(ui("click VXAlertViewController/okButton"), "clicked");
  ASSERT_TRUE(uiUntil("exposed AGCommonTipsWindow", "exposed 1"));
  EXPECT_TRUE(onScreen("AGCommonTipsWindow", 90)) << "the guide is covered";
  EXPECT_EQ(ui("text AGCommonTipsWindow/fullDiskTitle"), "text 恢复文件夹的读取权限");
  EXPECT_EQ(ui("text AGCommonTipsWindow/fullDiskDetail"),
            "text 杀毒服务以自己的权限读取文件，无需在设置中授权。当前用户无法读取“/home/demo/Downloads”：所有者 demo，"
            "权限 000，当前用户的读取权限已关闭。请打开所有者的读取权限：chmod u+rx “/home/demo/Downloads”");
  EXPECT_EQ(ui("text AGCommonTipsWindow/openButton"), "text 打开所在文件夹");
  shot = screenshotFolder() + "/display-unreadable-folder-guide.png";
  ui("screen " + shot);
  EXPECT_EQ(ui("click AGCommonTipsWindow/openButton"), "clicked");
  std::vector<std::string> addresses;
  EXPECT_TRUE(platform::testing::eventually([&] {
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) addresses.push_back(line);
    return !addresses.empty();
  }, integration::kWait)) << "the opener was not asked";
  EXPECT_EQ(addresses, std::vector<std::string>{"file://" + home}) << "the opener was not asked for the home folder";
  app->stop();
  app.reset();

  // Every folder readable again and no setting: no alert. The check runs on the main queue once the
  // main window is exposed, so one more round trip after that has seen it.
  ASSERT_EQ(::chmod((home + "/Downloads").c_str(), 0755), 0);
  startApp(AG_APP_PROBE_EXECUTABLE, environment);
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("exposed AGMainWindowController", "exposed 1"));
  EXPECT_EQ(ui("modal"), "modal -");
  EXPECT_EQ(ui("windows VXAlertViewController"), "windows 0");
  app->stop();  // before its display goes
  app.reset();
}

TEST_F(AppDaemonTest, TheApplicationRefusesToStartWithALoaderVariable) {
  integration::LogWatcher appLog(fx.path("/Library/Logs/Aegiron/Aegiron.log"));
  // The loader's own, and one through which OpenSSL would load a module of the user's.
  const std::vector<std::string> variables = {"LD_BIND_NOW=1", "OPENSSL_CONF=" + fx.path("/tmp/openssl.cnf")};
  for (const std::string& variable : variables) {
    const std::string name = variable.substr(0, variable.find('='));
    SCOPED_TRACE(name);
    startApp(AG_APP_EXECUTABLE, {variable});
    if (integration::XWindows* x = display->windows()) {
      // A start from the desktop has no terminal: the refusal shows in a box until the user closes it.
      std::vector<unsigned long> boxes;
      ASSERT_TRUE(platform::testing::eventually([&] {
        boxes = x->viewableNamed("Aegiron");
        return !boxes.empty() || !plain->isRunning();
      }, integration::kWait)) << "neither a box nor an end";
      ASSERT_EQ(boxes.size(), 1u) << "no message box on the screen";
      EXPECT_TRUE(plain->isRunning()) << "it ended before the user read the box";
      EXPECT_TRUE(x->close(boxes[0]));
    }
    auto ended = plain->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
    ASSERT_TRUE(ended) << "it ran on";
    EXPECT_TRUE(ended->exited());
    EXPECT_EQ(ended->status, 78);
    EXPECT_TRUE(appLog.waitForLine("refusing to start: started with the loader variable " + name));
  }
  EXPECT_FALSE(fx.daemonLog().waitForLine("connectProcName = Aegiron", std::chrono::milliseconds(500)))
      << "it never reached the daemon";
}

// The application's crash reports go to a test report service of the test's own.
class AppCrashTest : public AppDaemonTest {
 protected:
  void SetUp() override {
    AppDaemonTest::SetUp();
    std::string serverDir = fx.path("/var/reportserver");
    fs::create_directories(serverDir);
    auto started = reportserver::ReportServer::start(reportserver::buildOptions(serverDir));
    ASSERT_TRUE(started) << started.error().description();
    server = std::move(started.value());
    std::string resources = fx.path("/Applications/Aegiron.app/Contents/Resources");
    fs::create_directories(resources);
    ASSERT_TRUE(platform::plist::writeFile(
        resources + "/fennic.plist",
        Value(platform::Dictionary{{"reportHost", server->hostAndPort()}, {"caFile", server->caFile()}}),
        platform::plist::Format::Xml));
  }
  // Starts the application with the launch word and waits for its crash by signal.
  void crashWith(const std::string& word, int signal = SIGSEGV) {
    integration::LogWatcher appLog(fx.path("/Library/Logs/Aegiron/Aegiron.log"));
    startApp(AG_APP_EXECUTABLE, {}, {word});
    ASSERT_TRUE(appLog.waitForLine("crashing as the launch word " + word + " asks"));
    auto ended = plain->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
    ASSERT_TRUE(ended) << "the application did not end";
    ASSERT_TRUE(ended->signaled()) << ended->status;
    EXPECT_EQ(ended->status, signal);
  }
  // The crash uploads (631) among the requests numbered from..upTo.
  int crashUploads(int from, int upTo) {
    int n = 0;
    for (int i = from; i <= upTo; ++i) {
      Value r = server->waitAnswered(i, std::chrono::seconds(5));
      n += !r.isNull() && r["headers"]["cmd"].asString() && *r["headers"]["cmd"].asString() == "631";
    }
    return n;
  }
  // The crash files the application keeps for a later start (stored reports and raw dumps).
  std::vector<std::string> keptCrashFiles() {
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(fx.path("/"), fs::directory_options::skip_permission_denied)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && (name.rfind("fennic-data-RawCrash-", 0) == 0 || entry.path().string().find("CrashData") != std::string::npos))
        kept.push_back(entry.path().string());
    }
    return kept;
  }
  // The first crash upload (631) among the requests numbered from..upTo, or null.
  Value crashUpload(int from, int upTo) {
    for (int n = from; n <= upTo; ++n) {
      Value r = server->waitAnswered(n, std::chrono::seconds(5));
      if (!r.isNull() && r["headers"]["cmd"].asString() && *r["headers"]["cmd"].asString() == "631") return r;
    }
    return Value();
  }
  // The crash upload of the next start, after the requests seen so far.
  Value crashUploadOfTheNextStart(int seen) {
    plain.reset();
    startApp(AG_APP_EXECUTABLE);
    Value upload;
    for (auto deadline = std::chrono::steady_clock::now() + integration::kWait;
         upload.isNull() && std::chrono::steady_clock::now() < deadline;) {
      int now = server->waitRequests(seen + 1, std::chrono::seconds(2));
      if (now > seen) upload = crashUpload(seen + 1, now);
      seen = std::max(seen, now);
    }
    return upload;
  }
  // The report names the function that faulted, by its name.
  static void expectTheCrashOfTheTestWord(const Value& upload) {
    ASSERT_FALSE(upload.isNull()) << "no crash report reached the report service";
    EXPECT_TRUE(upload["valid"].boolValue()) << upload["errors"].description();
    const Value& report = upload["package"]["list"].at(0);
    EXPECT_EQ(report["expName"].description(), Value("SIGSEGV").description());
    const std::string* stack = report["callStack"].asString();
    ASSERT_TRUE(stack);
    EXPECT_NE(stack->find("AGCrashForTest"), std::string::npos) << *stack;
    EXPECT_EQ(stack->find("Aegiron 0x"), std::string::npos) << *stack;
  }

  std::unique_ptr<reportserver::ReportServer> server;
};

// The crash report of the application as it ships: started with the test word, it faults in a
// function of its own (which it does not export) once it is up, and the report the test report
// service receives, at the crash or at the next start, names that function.
TEST_F(AppCrashTest, TheCrashReportOfTheApplicationNamesItsOwnFunction) {
#ifndef AEGIRON_TEST_WORDS
  GTEST_SKIP() << "a release build has no test words";
#endif
  ASSERT_NO_FATAL_FAILURE(crashWith("-AGCrashForTest"));
  // The crash upload, whichever run sends it: the live one, else the next start.
  int seen = server->requestCount();
  Value upload = crashUpload(1, seen);
  if (upload.isNull()) upload = crashUploadOfTheNextStart(seen);
  expectTheCrashOfTheTestWord(upload);
}

// A crash on a worker of the application's global queue, of every kind, is reported once: a live
// upload that the service accepted leaves nothing for the next start to send again; one that did
// not get through is sent by the next start.
TEST_F(AppCrashTest, ACrashOnAWorkerIsReportedOnce) {
#ifndef AEGIRON_TEST_WORDS
  GTEST_SKIP() << "a release build has no test words";
#endif
  const std::pair<const char*, int> kinds[] = {{"segv", SIGSEGV}, {"bus", SIGBUS}, {"overflow", SIGSEGV}, {"abort", SIGABRT}};
  for (const auto& [kind, signal] : kinds) {
    SCOPED_TRACE(kind);
    const int before = server->requestCount();
    ASSERT_NO_FATAL_FAILURE(crashWith(std::string("-AGCrashOnWorker:") + kind, signal));
    const int afterCrash = server->requestCount();
    const int live = crashUploads(before + 1, afterCrash);
    EXPECT_LE(live, 1);
    std::vector<std::string> kept = keptCrashFiles();
    if (live == 1) {
      EXPECT_TRUE(kept.empty()) << "an accepted report is kept for the next start: " << ::testing::PrintToString(kept);
    } else {
      // Not sent live: the next start sends it, once.
      Value upload = crashUploadOfTheNextStart(afterCrash);
      EXPECT_FALSE(upload.isNull()) << "the report was lost";
      plain->terminate();
      plain->waitForExit();
      EXPECT_TRUE(keptCrashFiles().empty()) << "sent, yet kept";
    }
  }
}

// A crash as soon as the main window is shown, before the crash reporter's start (which follows
// the window's first paint): the capture installed ahead of it keeps the scene, and the next start
// sends the report.
TEST_F(AppCrashTest, ACrashBeforeTheCrashReporterStartsIsReportedAtTheNextStart) {
#ifndef AEGIRON_TEST_WORDS
  GTEST_SKIP() << "a release build has no test words";
#endif
  ASSERT_NO_FATAL_FAILURE(crashWith("-AGCrashAtFirstWindow"));
  EXPECT_EQ(server->requestCount(), 0) << "the crashed run never started its reporter";
  // The images loaded when the window was shown, from the crash's raw dump: Qt's, but neither
  // OpenSSL nor SQLite (nor libcurl), which the application loads after its first paint.
  std::vector<std::string> images;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.path("/"))) {
    if (entry.path().filename().string().rfind("fennic-data-RawCrash-", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto dump = fennic::FNCParseRawDump(text))
      for (const auto& image : dump->images) images.push_back(image.path);
  }
  auto loaded = [&](const char* library) {
    return std::any_of(images.begin(), images.end(), [&](const std::string& n) { return n.find(library) != std::string::npos; });
  };
  EXPECT_TRUE(loaded("libQt6Widgets.so")) << ::testing::PrintToString(images);
  for (const char* library : {"libcrypto.so", "libssl.so", "libsqlite3.so", "libcurl.so"})
    EXPECT_FALSE(loaded(library)) << library << " in " << ::testing::PrintToString(images);
  expectTheCrashOfTheTestWord(crashUploadOfTheNextStart(0));
}

TEST_F(AppDaemonTest, OfTwoStartsAtOnceOneRunsAndEveryLaterStartBringsItsWindowForwardAndEnds) {
  integration::LogWatcher appLog(fx.path("/Library/Logs/Aegiron/Aegiron.log"));
  startApp(AG_APP_EXECUTABLE);
  startApp(AG_APP_EXECUTABLE);
  ASSERT_EQ(plains.size(), 2u);
  // One of the two ends at once, with 0; the other runs.
  std::optional<platform::proc::Termination> ended;
  ASSERT_TRUE(platform::testing::eventually([&] {
    for (auto& child : plains)
      if (!ended && !child->isRunning()) ended = child->waitForExit();
    return ended.has_value();
  }, integration::kWait)) << "both run";
  EXPECT_TRUE(ended->exited());
  EXPECT_EQ(ended->status, 0);
  auto running = std::count_if(plains.begin(), plains.end(), [](auto& c) { return c->isRunning(); });
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(appLog.waitForLine("a later start of Aegiron: the main window comes forward"));
  ASSERT_TRUE(fx.daemonLog().waitForLine("connectProcName = Aegiron"));

  // A start while it runs: its window comes forward again, the start ends; one application started
  // (the later ones end before they log their arguments or reach the daemon).
  startApp(AG_APP_EXECUTABLE);
  auto third = plain->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
  ASSERT_TRUE(third) << "the later start runs on";
  EXPECT_EQ(third->status, 0);
  auto count = [&](const char* text) {
    auto lines = appLog.messages();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(appLog.waitFor([&](const std::vector<std::string>&) {
    return count("a later start of Aegiron: the main window comes forward") == 2 &&
           count("Aegiron runs already: its window was asked to come forward") == 2;
  }));
  EXPECT_EQ(count("AGAppMain args[0]"), 1);
}

TEST_F(AppDaemonTest, WhileTheDaemonIsDownTheMainPageSaysTheServiceIsNotRunning) {
  startApp(AG_APP_PROBE_EXECUTABLE);
  ASSERT_TRUE(app->waitForLine("ready"));
  ASSERT_TRUE(uiUntil("visible mainView/quickScanButton", "visible 1"));
  ASSERT_TRUE(uiUntil("visible mainView/protectTimeLabel", "visible 1"));
  const std::string protectedText = ui("text mainView/protectTimeLabel");
  ASSERT_EQ(protectedText.rfind("text 已保护你的Mac电脑", 0), 0u) << protectedText;
  fx.stopDaemon();
  ASSERT_TRUE(uiUntil("text mainView/protectTimeLabel", "text 防护服务未运行，正在尝试重新连接…"));
  EXPECT_TRUE(shown("AGMainWindowController"));
  std::string shot = screenshotFolder() + "/screen-main-no-daemon.png";
  EXPECT_EQ(ui("screen " + shot), "grabbed " + shot);
  // The daemon back: the link's retry finds it, and the page says so.
  ASSERT_TRUE(fx.startDaemon());
  EXPECT_TRUE(uiUntil("text mainView/protectTimeLabel", protectedText));
}
