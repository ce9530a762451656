// A scan end to end: the real daemon, the engine stand-in and signed clients as the application
// (node 2) and the monitor (node 4): quick scan, clean into the quarantine, the scan history, the
// data volume scan of "/", background tasks and cancels.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/AGCommon/CommonFunc.h"
#include "tests/integration/DaemonFixture.h"
#include "platform/testing/Testing.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Value;

namespace {

// The standard antivirus test string, kept in two halves so that no file of the repository is one.
std::string testString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

using platform::testing::writeFile;

std::shared_ptr<AGTrojanScanTask> task(int64_t type, std::vector<std::string> paths = {}, bool background = false) {
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = type;
  t->scanPaths = std::move(paths);
  t->background = background;
  return t;
}

std::vector<uint64_t> idsOf(const std::vector<testclient::ReceivedMessage>& messages) {
  std::vector<uint64_t> ids;
  for (auto& m : messages) ids.push_back(m.msgId);
  return ids;
}

size_t count(const std::vector<uint64_t>& ids, uint64_t id) { return size_t(std::count(ids.begin(), ids.end(), id)); }

// The daemon with an engine that takes a while over each file, 40 files in "/data/slow" (a task over
// them is still running when the test acts on it), the application and the monitor.
struct SlowScan {
  explicit SlowScan(DaemonFixture& fx) {
    for (int i = 0; i < 40; ++i) writeFile(fx.path("/data/slow/f" + std::to_string(i)), "content " + std::to_string(i));
    ::setenv("SORV_DELAY_MS", "25", 1);
    bool started = fx.startDaemon();
    ::unsetenv("SORV_DELAY_MS");
    if (!started) return;
    app = fx.startClient(ClientSpec::app());
    monitor = fx.startClient(ClientSpec::monitor());
  }
  bool ready() const { return app && monitor && app->test() == "OK" && monitor->test() == "OK"; }
  std::unique_ptr<integration::ClientProcess> app, monitor;
};

}  // namespace

TEST(ScanEndToEnd, QuickScanCleanAndHistory) {
  DaemonFixture fx;
  const std::string home = fx.path("/Users/demo");
  const std::string infected = home + "/Downloads/invoice.com";
  writeFile(infected, testString());
  writeFile(home + "/Documents/notes.txt", "nothing to see");
  writeFile(home + "/Documents/deep/er/report.txt", "still nothing");
  writeFile(fx.path("/Users/.localized"), "a file among the users");
  ASSERT_TRUE(fx.startDaemon());
  auto app = fx.startClient(ClientSpec::app());
  auto monitor = fx.startClient(ClientSpec::monitor());
  ASSERT_EQ(app->test(), "OK");
  ASSERT_EQ(monitor->test(), "OK");

  auto quick = task(0);
  app->send(kAGMsgScanTask, Value(quick));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished));
  auto messages = app->messages();
  auto ids = idsOf(messages);
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(ids.front(), kAGMsgScanTaskAccepted);
  EXPECT_EQ(ids.back(), kAGMsgScanTaskFinished);
  EXPECT_EQ(count(ids, kAGMsgScanEnumStarted), 1u);
  EXPECT_EQ(count(ids, kAGMsgScanningFile), 3u);
  EXPECT_EQ(count(ids, kAGMsgFoundVirus), 1u);
  // The list, then after each file; a state still waiting to be sent when a newer one comes is
  // dropped, so at least the final state.
  EXPECT_GE(count(ids, kAGMsgScanFolders), 1u);
  EXPECT_LE(count(ids, kAGMsgScanFolders), 1u + 3u);

  float lastProgress = 0;
  std::shared_ptr<const AGFoundVirusMessage> found;
  std::shared_ptr<const AGScanFolderMessage> lastFolders;
  for (auto& m : messages) {
    if (m.msgId == kAGMsgScanningFile) {
      auto s = m.msgData.objectAs<AGScanningFileMessage>();
      ASSERT_TRUE(s);
      EXPECT_GE(s->progressValue, lastProgress);  // never falls back
      EXPECT_LT(s->progressValue, 1.0f);
      lastProgress = s->progressValue;
      EXPECT_TRUE(s->scanTask && s->scanTask->isEqualToTrojanScanTask(*quick));
    } else if (m.msgId == kAGMsgFoundVirus) {
      found = m.msgData.objectAs<AGFoundVirusMessage>();
    } else if (m.msgId == kAGMsgScanFolders) {
      lastFolders = m.msgData.objectAs<AGScanFolderMessage>();
    }
    EXPECT_EQ(m.fromNode, kAGNodeApp);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->virusFilePath, infected);
  EXPECT_EQ(found->virusFileMd5, CommonFunc::getFileMd5WithPath(infected).value_or("?"));
  ASSERT_TRUE(found->virusInfo);
  EXPECT_FALSE(found->virusInfo->virusName.empty());
  EXPECT_EQ(found->virusInfo->detectEngine, 2);
  ASSERT_TRUE(lastFolders);
  std::vector<std::string> paths;
  int64_t total = 0;
  for (auto& f : lastFolders->folderData) {
    paths.push_back(f->path);
    total += f->scanCount;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{home + "/Documents", home + "/Downloads", "其它文件"}));
  EXPECT_EQ(total, 3);

  // The monitor gets the task's detections.
  auto atMonitor = monitor->waitForMessage(kAGMsgScanTaskVirusList);
  ASSERT_TRUE(atMonitor);
  ASSERT_NE(atMonitor->msgData.asArray(), nullptr);
  EXPECT_EQ(atMonitor->msgData.asArray()->size(), 1u);

  // Cleaning the detection moves it into the quarantine.
  app->send(kAGMsgCleanVirus, Value(platform::Array{Value(found)}));
  auto cleaned = app->waitForMessage(kAGMsgCleanFinished);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->msgData, Value("xpc_empty_message")) << "every file moved";
  ASSERT_TRUE(monitor->waitForMessage(kAGMsgVirusQuarantined));
  EXPECT_FALSE(std::filesystem::exists(infected));
  // Asked again, the file is gone: the end of the clean names it.
  app->send(kAGMsgCleanVirus, Value(platform::Array{Value(found)}));
  auto again = app->waitForMessage(kAGMsgCleanFinished);
  ASSERT_TRUE(again && again->msgData.asArray() && again->msgData.asArray()->size() == 1u) << (again ? again->msgData.description() : "");
  EXPECT_EQ(*again->msgData.at(0)["filePath"].asString(), infected);
  EXPECT_GT(again->msgData.at(0)["errorCode"].int64Value(), 0);
  app->send(kAGMsgQuarantineList, Value("xpc_empty_message"));
  auto list = app->waitForMessage(kAGMsgQuarantineListReply);
  ASSERT_TRUE(list && list->msgData.asArray());
  EXPECT_EQ(list->msgData.asArray()->size(), 1u);

  // The application's summary becomes a row of the history, which 300 reads back to node 3.
  auto older = std::make_shared<AGVirusScanLogMessage>();
  older->scanType = 1;
  older->scanBeginTime = platform::Date::fromUnix(1000);
  auto summary = std::make_shared<AGVirusScanLogMessage>();
  summary->scanType = 0;
  summary->scanBeginTime = platform::Date::fromUnix(2000);
  summary->scanCostSeconds = 1.5;
  summary->scanFileNum = 3;
  summary->foundVirusNum = 1;
  summary->handleVirusSucNum = 1;
  summary->virusData = {found};
  app->send(kAGMsgScanLogSave, Value(older));
  app->send(kAGMsgScanLogSave, Value(summary));
  app->send(kAGMsgScanLogList, Value("xpc_empty_message"));
  auto history = app->waitForMessage(kAGMsgScanLogListReply);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->fromNode, kAGNodeAppScanLog);
  const auto* rows = history->msgData.asArray();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto newest = (*rows)[0].objectAs<AGVirusScanLogMessage>();
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->isEqual(*summary)) << newest->description();
}

TEST(ScanEndToEnd, RootOfTheDataVolumeAndBackgroundTasks) {
  DaemonFixture fx;
  // The data volume is the root file system: everything under the root but its pseudo file systems.
  const std::string onVolume = fx.path("/srv/payload.com");
  writeFile(onVolume, testString());
  writeFile(fx.path("/srv/readme"), "plain");
  writeFile(fx.path("/proc/1/outside.com"), testString());  // the kernel's, not the volume's
  writeFile(fx.path("/Users/demo/Documents/a.txt"), "plain");
  ASSERT_TRUE(fx.startDaemon());
  auto app = fx.startClient(ClientSpec::app());
  auto monitor = fx.startClient(ClientSpec::monitor());
  ASSERT_EQ(app->test(), "OK");
  ASSERT_EQ(monitor->test(), "OK");

  // A background task whose only path is "/" scans the data volume and sends nothing but 166.
  app->send(kAGMsgScanTask, Value(task(2, {"/"}, true)));
  auto atMonitor = monitor->waitForMessage(kAGMsgScanTaskVirusList);
  if (!atMonitor) {  // show what the daemon did instead
    for (auto& l : fx.daemonLog().messages()) std::cerr << l << "\n";
  }
  ASSERT_TRUE(atMonitor && atMonitor->msgData.asArray());
  ASSERT_EQ(atMonitor->msgData.asArray()->size(), 1u);
  auto detection = atMonitor->msgData.asArray()->front().objectAs<AGFoundVirusMessage>();
  ASSERT_TRUE(detection);
  EXPECT_EQ(detection->virusFilePath, onVolume);

  // A foreground task after it: the application sees only that task's messages.
  auto chosen = task(2, {fx.path("/Users/demo")});
  app->send(kAGMsgScanTask, Value(chosen));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished));
  auto messages = app->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().msgId, kAGMsgScanTaskAccepted);
  for (auto& m : messages) {
    if (auto t = m.msgData.objectAs<AGTrojanScanTask>()) {
      EXPECT_TRUE(t->isEqualToTrojanScanTask(*chosen));
    }
    if (auto s = m.msgData.objectAs<AGScanningFileMessage>()) {
      EXPECT_EQ(s->scanningFilePath, fx.path("/Users/demo/Documents/a.txt"));
    }
  }
  EXPECT_EQ(count(idsOf(messages), kAGMsgFoundVirus), 0u);
}

TEST(ScanEndToEnd, CancelStopsEqualTasksOnly) {
  DaemonFixture fx;
  for (int i = 0; i < 3; ++i) writeFile(fx.path("/data/quick/f" + std::to_string(i)), "content");
  SlowScan slowScan(fx);
  ASSERT_TRUE(slowScan.ready());
  auto& app = slowScan.app;
  auto& monitor = slowScan.monitor;

  auto slow = task(2, {fx.path("/data/slow")});
  auto quick = task(2, {fx.path("/data/quick")});
  app->send(kAGMsgScanTask, Value(slow));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanningFile));
  app->send(kAGMsgScanTask, Value(quick));
  app->send(kAGMsgCancelScanTask, Value(task(2, {fx.path("/data/slow")})));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished));
  // Both handlers are gone once two "task finshed" lines were logged.
  ASSERT_TRUE(fx.daemonLog().waitFor([](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("task finshed") != std::string::npos; }) >= 2;
  }));
  // A round trip on the same connection: whatever the daemon sent before has arrived.
  app->send(kAGMsgScanLogList, Value("xpc_empty_message"));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanLogListReply));

  auto ids = idsOf(app->messages());
  EXPECT_EQ(count(ids, kAGMsgScanTaskAccepted), 2u);
  EXPECT_EQ(count(ids, kAGMsgScanTaskFinished), 1u);
  for (auto& m : app->messages()) {
    if (m.msgId == kAGMsgScanTaskFinished) {
      EXPECT_TRUE(m.msgData.objectAs<AGTrojanScanTask>()->isEqualToTrojanScanTask(*quick));
    }
  }
  EXPECT_LT(count(ids, kAGMsgScanningFile), 40u + 3u);  // the slow task did not run to its end
  ASSERT_TRUE(monitor->waitForMessage(kAGMsgScanTaskVirusList));
  EXPECT_EQ(count(idsOf(monitor->messages()), kAGMsgScanTaskVirusList), 1u);
}

// The engines' temporary folder removed in the middle of a scan: the engines answer that they
// cannot work instead of "clean", are started again with a folder made anew, and every file is
// judged: the marked file behind them is found and the task ends as a plain finished one.
TEST(ScanEndToEnd, TheEnginesTemporaryFolderRemovedInAScanCostsNoVerdict) {
  DaemonFixture fx;
  // 40 files of 200 ms each: seconds of work behind the first file, however many engines share it.
  for (int i = 0; i < 40; ++i) writeFile(fx.path("/data/slow/f" + std::to_string(i)), "content " + std::to_string(i));
  writeFile(fx.path("/data/slow/zz-marked.com"), testString());
  ::setenv("SORV_DELAY_MS", "200", 1);
  const bool started = fx.startDaemon();
  ::unsetenv("SORV_DELAY_MS");
  ASSERT_TRUE(started);
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  app->send(kAGMsgScanTask, Value(task(2, {fx.path("/data/slow")})));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanningFile));
  const std::string temp = fx.path("/Library/Application Support/Aegiron/SorvTemp");
  std::filesystem::rename(temp, fx.path("/data/removed-temp"));
  std::filesystem::remove_all(fx.path("/data/removed-temp"));
  auto end = app->waitForMessage(kAGMsgScanTaskFinished);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->msgData.objectAs<AGTrojanScanTask>()) << end->msgData.description();
  auto found = app->waitForMessage(kAGMsgFoundVirus);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->msgData.objectAs<AGFoundVirusMessage>()->virusFilePath, fx.path("/data/slow/zz-marked.com"));
  EXPECT_TRUE(fx.daemonLog().waitForLine("sorv could not do its work"));
  EXPECT_TRUE(std::filesystem::exists(temp));
}

// The application that asked for a task quits while it runs: the daemon cancels the task instead
// of scanning on for nobody, and the monitor gets no end of it that would read as a clean result.
TEST(ScanEndToEnd, ATaskWhoseApplicationHasGoneIsCancelled) {
  DaemonFixture fx;
  SlowScan slowScan(fx);
  ASSERT_TRUE(slowScan.ready());
  auto& app = slowScan.app;
  auto& monitor = slowScan.monitor;
  app->send(kAGMsgScanTask, Value(task(2, {fx.path("/data/slow")})));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanningFile));
  app->stop();
  ASSERT_TRUE(fx.daemonLog().waitForLine("has gone: the task is cancelled"));
  ASSERT_TRUE(fx.daemonLog().waitForLine("task finshed"));
  // A round trip on the monitor's connection: whatever the daemon sent it before has arrived.
  monitor->send(kAGMsgMonitorAliveQuery, Value("xpc_empty_message"));
  ASSERT_TRUE(monitor->waitForMessage(kAGMsgAlive));
  EXPECT_EQ(count(idsOf(monitor->messages()), kAGMsgScanTaskVirusList), 0u);
}

// The attack: an engine that crashes on one file of four. The daemon asks the restarted engine once
// more; the file still crashes it, and the task's end names it instead of calling the scan clean.
TEST(ScanEndToEnd, AFileTheEngineCrashesOnIsNamedAtTheEndNotPassedOverAsClean) {
  ::setenv("SORV_CRASH_ON", "crash-here", 1);
  DaemonFixture fx;
  const std::string folder = fx.path("/Users/demo/Documents/mixed");
  writeFile(folder + "/a.txt", "plain");
  writeFile(folder + "/b-crash-here.txt", "plain");
  writeFile(folder + "/c.com", testString());
  writeFile(folder + "/d.txt", "plain");
  const bool started = fx.startDaemon();
  ::unsetenv("SORV_CRASH_ON");
  ASSERT_TRUE(started);
  auto app = fx.startClient(ClientSpec::app());
  app->send(kAGMsgScanTask, Value(task(2, {folder})));
  auto end = app->waitForMessage(kAGMsgScanTaskFinished);
  ASSERT_TRUE(end);
  auto error = end->msgData.objectAs<AGScanCriticalError>();
  ASSERT_TRUE(error && error->criticalError) << end->msgData.description();
  EXPECT_EQ(error->criticalError->code, 4);  // files unjudged
  EXPECT_EQ(error->criticalError->userInfo["AGUnjudgedFileCount"].int64Value(), 1);
  const platform::Array* paths = error->criticalError->userInfo["AGUnjudgedFiles"].asArray();
  ASSERT_TRUE(paths && paths->size() == 1);
  EXPECT_EQ(*paths->at(0).asString(), folder + "/b-crash-here.txt");
  // The files the engine judged are reported as usual: the detection among them.
  auto found = app->waitForMessage(kAGMsgFoundVirus);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->msgData.objectAs<AGFoundVirusMessage>()->virusFilePath, folder + "/c.com");
  EXPECT_TRUE(fx.daemonLog().waitForLine("it is scanned once more"));
  EXPECT_TRUE(fx.daemonLog().waitForLine("ended with 1 files the engine could not judge"));
}

// A name may hold any byte but '/' and NUL: a chosen-paths scan finds the marked files named with a
// line feed and with a carriage return, and only them.
TEST(ScanEndToEnd, MarkedFilesNamedWithLineEndsAreFound) {
  DaemonFixture fx;
  const std::string folder = fx.path("/Users/demo/Downloads");
  const std::set<std::string> marked = {folder + "/new\nline.com", folder + "/carriage\rreturn.com"};
  for (const auto& path : marked) writeFile(path, testString());
  writeFile(folder + "/clean\n" + *marked.begin(), "nothing to see");
  ASSERT_TRUE(fx.startDaemon());
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");

  app->send(kAGMsgScanTask, Value(task(2, {folder})));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished));
  std::set<std::string> found;
  for (auto& m : app->messages()) {
    if (m.msgId != kAGMsgFoundVirus) continue;
    auto v = m.msgData.objectAs<AGFoundVirusMessage>();
    ASSERT_TRUE(v);
    found.insert(v->virusFilePath);
  }
  EXPECT_EQ(found, marked);
}

// Files over the engine library's default size limit are judged, every size up to the largest the
// engine scans (2 GiB - 3 bytes with the library we ship) is found, and a file the engine does not
// judge is named at the end of the task, never counted clean: sizes around that bound, as sparse
// files (no disk used but the marked first block).
TEST(ScanEndToEnd, LargeFilesAreJudgedOrNamedAsNotJudged) {
  constexpr off_t k2GiB = off_t(1) << 31;
  const struct {
    off_t size;
    bool judged;  // false: found or named as not judged
  } cases[] = {
      {(off_t(100) << 20) + 1, true}, {k2GiB - 3, true}, {k2GiB - 2, false}, {k2GiB - 1, false}, {k2GiB, false},
  };
  DaemonFixture fx;
  const std::string folder = fx.path("/Users/demo/Downloads/large");
  auto pathOf = [&](off_t size) { return folder + "/marked-" + std::to_string(size) + ".com"; };
  for (const auto& c : cases) {
    writeFile(pathOf(c.size), testString());
    ASSERT_EQ(::truncate(pathOf(c.size).c_str(), c.size), 0);
  }
  ASSERT_TRUE(fx.startDaemon());
  auto app = fx.startClient(ClientSpec::app());
  app->send(kAGMsgScanTask, Value(task(2, {folder})));
  auto end = app->waitForMessage(kAGMsgScanTaskFinished);
  ASSERT_TRUE(end);
  std::set<std::string> found, unjudged;
  for (auto& m : app->messages())
    if (m.msgId == kAGMsgFoundVirus) found.insert(m.msgData.objectAs<AGFoundVirusMessage>()->virusFilePath);
  auto error = end->msgData.objectAs<AGScanCriticalError>();
  if (error && error->criticalError) {
    EXPECT_EQ(error->criticalError->code, 4);  // files unjudged
    if (const platform::Array* paths = error->criticalError->userInfo["AGUnjudgedFiles"].asArray())
      for (const auto& p : *paths) unjudged.insert(*p.asString());
  }
  for (const auto& c : cases) {
    const std::string path = pathOf(c.size);
    EXPECT_TRUE(found.count(path) || (!c.judged && unjudged.count(path))) << "size " << c.size << " passed as clean";
    EXPECT_FALSE(found.count(path) && unjudged.count(path)) << path;
  }
}

// A full scan on a root laid out as a Debian system: a few thousand files below /usr, /etc, /var and
// /home, the test file in three of them and more copies in the kernel's pseudo file systems, which
// are passed over. Every copy on the volume is found and the files scanned are counted in the last
// folder list.
TEST(ScanEndToEnd, AFullScanOfADebianLayoutFindsEveryCopy) {
  DaemonFixture fx;
  size_t generated = 0;
  auto many = [&](const std::string& folder, const std::string& stem, int n) {
    for (int i = 0; i < n; ++i, ++generated) writeFile(fx.path(folder + "/" + stem + std::to_string(i)), stem + " " + std::to_string(i) + "\n");
  };
  for (int p = 0; p < 300; ++p) many("/usr/share/doc/package" + std::to_string(p), "copyright", 3);
  many("/usr/bin", "tool", 500);
  many("/etc/default", "setting", 300);
  many("/var/lib/dpkg/info", "package.list", 600);
  many("/home/ann/Documents", "note", 300);
  const std::set<std::string> copies = {fx.path("/usr/local/bin/payload"), fx.path("/home/ann/Downloads/invoice.com"),
                                        fx.path("/var/tmp/cache.bin")};
  for (const auto& c : copies) writeFile(c, testString());
  for (const char* passedOver : {"/proc/self/environ.com", "/sys/kernel/x.com", "/dev/shm/x.com", "/run/user/1000/x.com"})
    writeFile(fx.path(passedOver), testString());
  ASSERT_TRUE(fx.startDaemon());
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");

  app->send(kAGMsgScanTask, Value(task(1)));
  auto end = app->waitForMessage(kAGMsgScanTaskFinished, std::chrono::minutes(3));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->msgData.objectAs<AGTrojanScanTask>()) << "the task ended as a clean run of the engine";
  std::set<std::string> found;
  std::vector<std::shared_ptr<const AGScanFolder>> lastFolders;
  for (const auto& m : app->messages()) {
    if (auto v = m.msgData.objectAs<AGFoundVirusMessage>()) found.insert(v->virusFilePath);
    if (auto f = m.msgData.objectAs<AGScanFolderMessage>()) lastFolders = f->folderData;
  }
  EXPECT_EQ(found, copies);
  int64_t scanned = 0;
  for (const auto& f : lastFolders) scanned += f->scanCount;
  std::cout << "full scan: " << scanned << " files scanned, " << found.size() << " detections\n";
  EXPECT_GE(scanned, int64_t(generated + copies.size()));
}
