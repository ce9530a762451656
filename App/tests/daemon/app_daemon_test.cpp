// The application against the real daemon under a temporary root: the signed application starts
// offscreen, passes its connection test and its envelopes reach the daemon and back.
#include <gtest/gtest.h>
#include "aegiron_build_paths.h"

#include <filesystem>
#include <fstream>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "platform/plist/Plist.h"
#include "tests/integration/DaemonFixture.h"

namespace fs = std::filesystem;
using integration::DaemonFixture;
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

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string screenshotFolder() {
  const char* dir = std::getenv("AEGIRON_SCREENSHOT_DIR");
  std::string folder = dir && *dir ? dir : AEGIRON_BINARY_DIR "/screenshots";
  fs::create_directories(folder);
  return folder;
}

class AppDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.startDaemon());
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
  // A window command of the driver; its answer after "ui " (or the error line).
  std::string ui(const std::string& command) {
    auto line = app->ask(command, "ui");
    if (!line) return "no answer";
    return line->rfind("ui ", 0) == 0 ? line->substr(3) : *line;
  }
  // Repeats a window command until its answer is expected (each answer is a round trip through the
  // application's event loop), within the fixture's deadline.
  bool uiUntil(const std::string& command, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + integration::kWait;
    while (std::chrono::steady_clock::now() < deadline)
      if (ui(command) == expected) return true;
    return false;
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
  auto deadline = std::chrono::steady_clock::now() + integration::kWait;
  bool result = false;
  while (!result && std::chrono::steady_clock::now() < deadline) {
    std::string value = ui("value scanView/scanProgressView");
    if (value.rfind("value ", 0) == 0) bar.push_back(std::stod(value.substr(6)));
    result = ui("visible scanResultView") == "visible 1";
  }
  ASSERT_TRUE(result) << "the threat list did not show";
  ASSERT_FALSE(bar.empty());
  for (size_t i = 1; i < bar.size(); ++i) EXPECT_GE(bar[i], bar[i - 1]) << "the bar moved back at reading " << i;
  EXPECT_EQ(ui("value scanView/scanProgressView"), "value 1.000000");
  // The folder rows of the quick scan: the user's two folders and the catch-all entry.
  EXPECT_EQ(ui("rows scanView/scanTableView"), "rows 3");
  EXPECT_EQ(ui("cell scanView/scanTableView 2 folderPathLabel"), "text 其它文件");
  EXPECT_EQ(ui("cell scanView/scanTableView 1 folderPathLabel"), "text " + home + "/Downloads");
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

TEST_F(AppDaemonTest, TheQuarantineWindowRestoresAndDeletesAndTheScanLogShowsTheScan) {
  const std::string home = fx.path("/Users/demo");
  const std::string a = home + "/Downloads/a.com", b = home + "/Downloads/b.com", c = home + "/Documents/c.com";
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
  auto rowOf = [&](const std::string& path) {
    for (int i = 0; i < 3; ++i)
      if (ui("cell AGQuarantineView/tableView " + std::to_string(i) + " pathLabel") == "text " + path) return i;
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
  EXPECT_EQ(ui("cell AGQuarantineView/tableView 0 pathLabel"), "text " + c);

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
  EXPECT_EQ(ui("cell AGVirusScanLogView/tableView 0 scanTypeLabel"), "text 闪电查杀");
  EXPECT_EQ(ui("cell AGVirusScanLogView/tableView 0 scanResultLabel"), "text 有风险");
  EXPECT_EQ(ui("grab AGVirusScanLogView " + folder + "/app-daemon-scan-log.png"), "grabbed " + folder + "/app-daemon-scan-log.png");
  ASSERT_EQ(ui("cell AGVirusScanLogView/tableView 0 detailButton click"), "clicked");
  ASSERT_TRUE(uiUntil("visible AGLogDetailView/textView", "visible 1"));
  std::string detail = ui("text AGLogDetailView/textView");
  EXPECT_NE(detail.find("扫描类型：闪电查杀"), std::string::npos) << detail;
  EXPECT_NE(detail.find("发现风险文件：3个"), std::string::npos) << detail;
  for (auto* path : {&a, &b, &c}) EXPECT_NE(detail.find(*path), std::string::npos) << *path;
  EXPECT_EQ(ui("grab AGLogDetailView " + folder + "/app-daemon-scan-log-detail.png"), "grabbed " + folder + "/app-daemon-scan-log-detail.png");
}
