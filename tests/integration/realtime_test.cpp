// Real-time protection across processes: the real daemon under a temporary root with the engine
// stand-in watches the protected folders; the monitor's test client receives the 402s and sends
// 403 and 404, the application's client reads the quarantine and the scan log; the deletion guard
// brings the bundle back from the trash, or ends the daemon when nothing binds the machine.
//
// "Not scanned" is shown by order: files are judged one after another in the order their events
// came, so once a later marked file's 402 is in, every earlier one would have been reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "tests/integration/DaemonFixture.h"
#include "platform/testing/Testing.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Value;
namespace fsys = std::filesystem;

namespace {

const std::string kTestString =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

using platform::testing::readFile;
using platform::testing::writeFile;

bool eventually(const std::function<bool()>& cond) {
  return platform::testing::eventually(cond, integration::kWait);
}

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnvironment() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The engine processes the daemon runs (children named "Sorv").
std::vector<pid_t> enginesOf(pid_t daemon) {
  std::vector<pid_t> out;
  for (const auto& e : fsys::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    auto exe = fsys::read_symlink(e.path() / "exe", ec);
    if (ppid == daemon && !ec && exe.filename() == "Sorv") out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

class RealTimeTest : public ::testing::Test {
 protected:
  explicit RealTimeTest(const std::string& rootName = "ag-integration")
      : fx_(integration::Layout::SupportFolder, rootName) {
    for (const char* d : {"/Documents", "/Downloads", "/Desktop", "/Library/Caches"})
      fsys::create_directories(fx_.path("/Users/u") + d);
    fsys::create_directories(fx_.path("/Applications"));
    fsys::create_directories(fx_.path("/tmp"));
  }
  void start() {
    ASSERT_TRUE(fx_.startDaemon());
    ASSERT_TRUE(fx_.daemonLog().waitForLine("file monitor started: 4 folders watched, 0 could not be"));
    monitor_ = fx_.startClient(ClientSpec::monitor());
    ASSERT_EQ(monitor_->test(), "OK");
  }
  std::string user(const std::string& rel) const { return fx_.path("/Users/u/" + rel); }
  // The next 402 the monitor got.
  std::shared_ptr<const AGFoundVirusMessage> next402() {
    auto m = monitor_->waitForMessage(kAGMsgMonitorFoundVirus);
    return m ? m->msgData.objectAs<AGFoundVirusMessage>() : nullptr;
  }

  DaemonFixture fx_;
  std::unique_ptr<integration::ClientProcess> monitor_;
};

TEST_F(RealTimeTest, AMarkedFileIsQuarantinedLoggedAndReportedAndA404BringsItBackForGood) {
  start();
  auto app = fx_.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  std::string marked = user("Downloads/invoice.com");
  writeFile(marked, kTestString);

  auto d = next402();
  ASSERT_TRUE(d) << "no 402 for the marked file";
  EXPECT_EQ(d->virusFilePath, marked);
  EXPECT_EQ(d->scanModule, "文件监控");
  EXPECT_TRUE(d->handleSuc) << "the quarantine succeeded and the monitor is told so";
  ASSERT_TRUE(d->virusInfo);
  EXPECT_EQ(d->virusInfo->virusName.rfind("Aegiron.Test", 0), 0u);
  EXPECT_TRUE(eventually([&] { return !fsys::exists(marked); }));
  EXPECT_TRUE(fx_.daemonLog().waitForLine("文件监控报毒，路径【" + marked + "】，报毒名【" + d->virusInfo->virusName + "】"));

  app->send(kAGMsgQuarantineList, Value(kAGEmptyMessage));
  auto list = app->waitForMessage(kAGMsgQuarantineListReply);
  ASSERT_TRUE(list && list->msgData.asArray());
  ASSERT_EQ(list->msgData.asArray()->size(), 1u);
  EXPECT_EQ((*list->msgData.asArray())[0].objectAs<AGQuarantineFileMessage>()->origPath, marked);

  // The detection's scan log is saved after the monitor is told: ask until it is there.
  std::optional<testclient::ReceivedMessage> logs;
  platform::testing::eventually([&] {
    app->send(kAGMsgScanLogList, Value(kAGEmptyMessage));
    logs = app->waitForMessage(kAGMsgScanLogListReply);
    return !logs || !logs->msgData.asArray() || !logs->msgData.asArray()->empty();
  }, integration::kWait);
  ASSERT_TRUE(logs && logs->msgData.asArray());
  ASSERT_EQ(logs->msgData.asArray()->size(), 1u);
  auto row = (*logs->msgData.asArray())[0].objectAs<AGVirusScanLogMessage>();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->scanType, 3);
  ASSERT_EQ(row->virusData.size(), 1u);
  EXPECT_EQ(row->virusData[0]->virusFilePath, marked);
  EXPECT_EQ(row->virusData[0]->scanModule, "文件监控");

  // The monitor asks for the file back: it is restored and not taken again.
  monitor_->send(kAGMsgMonitorRestoreFile, Value(d));
  EXPECT_TRUE(eventually([&] { return fsys::exists(marked); }));
  EXPECT_EQ(readFile(marked), kTestString);
  std::string sentinel = user("Documents/sentinel.com");
  writeFile(sentinel, kTestString);
  auto after = next402();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->virusFilePath, sentinel) << "the restored file was detected again";
  EXPECT_TRUE(fsys::exists(marked));

  monitor_->send(kAGMsgMonitorAliveQuery, Value(kAGEmptyMessage));
  auto alive = monitor_->waitForMessage(kAGMsgAlive);
  ASSERT_TRUE(alive);
  ASSERT_TRUE(alive->msgData.asString());
  EXPECT_EQ(*alive->msgData.asString(), std::string(kAGEmptyMessage));
}

// A name may hold any byte but '/' and NUL: marked files named with a line feed and with a
// carriage return are judged like any other, quarantined and reported.
TEST_F(RealTimeTest, MarkedFilesNamedWithLineEndsAreQuarantinedAndReported) {
  start();
  auto app = fx_.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  const std::set<std::string> marked = {user("Downloads/new\nline.com"), user("Downloads/carriage\rreturn.com")};
  for (const auto& path : marked) writeFile(path, kTestString);
  std::set<std::string> reported;
  for (size_t i = 0; i < marked.size(); ++i) {
    auto d = next402();
    ASSERT_TRUE(d) << "no 402 for a file named with a line end";
    EXPECT_TRUE(d->handleSuc);
    reported.insert(d->virusFilePath);
  }
  EXPECT_EQ(reported, marked);
  for (const auto& path : marked) EXPECT_TRUE(eventually([&] { return !fsys::exists(path); })) << path;

  app->send(kAGMsgQuarantineList, Value(kAGEmptyMessage));
  auto list = app->waitForMessage(kAGMsgQuarantineListReply);
  ASSERT_TRUE(list && list->msgData.asArray());
  std::set<std::string> quarantined;
  for (const auto& row : *list->msgData.asArray()) quarantined.insert(row.objectAs<AGQuarantineFileMessage>()->origPath);
  EXPECT_EQ(quarantined, marked);
}

TEST_F(RealTimeTest, SkippedAndFilteredNamesAreNotScannedAndAMovedInTreeIsScannedEntryByEntry) {
  start();
  std::string partial = user("Downloads/setup.download");
  std::string empty = user("Downloads/empty.txt");
  std::string link = user("Downloads/link.com");
  std::string library = user("Library/Caches/cached.com");
  writeFile(partial, kTestString);
  writeFile(empty, "");
  fsys::create_symlink(partial, link);
  writeFile(library, kTestString);
  EXPECT_TRUE(fx_.daemonLog().waitForLine("file[" + empty + "] was filtered"));
  EXPECT_TRUE(fx_.daemonLog().waitForLine("file[" + link + "] was filtered"));

  // A tree made elsewhere and moved in whole: every entry is judged, at every depth.
  std::string outside = fx_.path("/tmp/tree");
  writeFile(outside + "/a/b/deep.com", kTestString);
  writeFile(outside + "/a/clean.txt", "nothing");
  writeFile(outside + "/top.com", kTestString);
  fsys::rename(outside, user("Desktop/tree"));
  std::set<std::string> fromTree;
  for (int i = 0; i < 2; ++i) {
    auto d = next402();
    ASSERT_TRUE(d);
    fromTree.insert(d->virusFilePath);
  }
  EXPECT_EQ(fromTree, (std::set<std::string>{user("Desktop/tree/a/b/deep.com"), user("Desktop/tree/top.com")}));

  std::string sentinel = user("Downloads/sentinel.com");
  writeFile(sentinel, kTestString);
  auto d = next402();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->virusFilePath, sentinel);
  EXPECT_TRUE(fsys::exists(partial));
  EXPECT_TRUE(fsys::exists(library));
}

TEST_F(RealTimeTest, AnEngineThatDiesMidStreamIsRestartedAndTheNextMarkedFileIsStillDetected) {
  ScopedEnvironment crash("SORV_CRASH_ON", "crash-here");
  start();
  // The engine dies on this file, twice: it is logged as not judged, and nothing is lost after it.
  std::string poison = user("Downloads/crash-here.bin");
  writeFile(poison, "whatever");
  std::string marked = user("Downloads/after-crash.com");
  writeFile(marked, kTestString);
  auto d = next402();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->virusFilePath, marked);
  EXPECT_TRUE(fx_.daemonLog().waitForLine("file[" + poison + "] was not judged"));

  // Killed from outside between files.
  auto engines = enginesOf(fx_.daemonPid());
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
  std::string next = user("Documents/after-kill.com");
  writeFile(next, kTestString);
  d = next402();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->virusFilePath, next);
}

// Sizes just past the largest file the engine scans (2 GiB - 3 bytes with the library we ship; the
// engine's own test shows that size found), as sparse files: each marked file is detected or
// logged as not judged, never passed as clean. (A detection up to the bound would be quarantined:
// a 2 GiB copy written, which the on-demand table spares.)
TEST_F(RealTimeTest, AMarkedFileBeyondTheEnginesBoundIsLoggedAsNotJudged) {
  constexpr off_t k2GiB = off_t(1) << 31;
  start();
  for (off_t size : {k2GiB - 2, k2GiB - 1, k2GiB}) {
    // Made outside and moved in whole, so the engine meets the file at its size.
    const std::string outside = fx_.path("/tmp/marked.com");
    writeFile(outside, kTestString);
    ASSERT_EQ(::truncate(outside.c_str(), size), 0);
    const std::string path = user("Downloads/marked-" + std::to_string(size) + ".com");
    fsys::rename(outside, path);
    // The sentinel after it is judged after it: once its 402 is in, the file's verdict is logged.
    const std::string sentinel = user("Downloads/sentinel-" + std::to_string(size) + ".com");
    writeFile(sentinel, kTestString);
    bool detected = false;
    for (int i = 0; i < 2; ++i) {
      auto d = next402();
      ASSERT_TRUE(d) << "size " << size;
      if (d->virusFilePath == path) detected = true;
      if (d->virusFilePath == sentinel) break;
    }
    if (!detected) {
      EXPECT_TRUE(fx_.daemonLog().waitForLine("sorv could not judge the file, file: " + path)) << "size " << size;
    }
  }
}

// What protection needs removed while the daemon runs: the engines' temporary folder, or the whole
// support folder (the engine copy and the watch mark with it). The engine answers that it cannot
// work instead of "clean"; the daemon makes again what went (the engine copied from the bundle),
// restarts the engine, says so, and judges the file that arrived meanwhile; the watch mark is back,
// so what is written while the daemon is down is caught up after its restart.
struct Removal {
  const char* name;
  const char* removed;  // below the support folder ("" for the folder itself)
};
void PrintTo(const Removal& r, std::ostream* os) { *os << r.name; }

class RemovalTest : public RealTimeTest, public ::testing::WithParamInterface<Removal> {
 protected:
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : fx_.daemonLog().messages()) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST_P(RemovalTest, WhatTheEngineNeedsIsMadeAgainAndNothingPassesAsClean) {
  const std::string support = fx_.path("/Library/Application Support/Aegiron");
  // The bundle's engine folder, where a lost engine copy comes from.
  fsys::create_directories(fx_.path("/Applications/Aegiron.app/Contents/Library"));
  fsys::copy(DaemonFixture::sorvFolder(), fx_.path("/Applications/Aegiron.app/Contents/Library/sorv"),
             fsys::copy_options::recursive);
  start();
  // The engine has judged a file (its temporary folder is in use).
  writeFile(user("Downloads/before.com"), kTestString);
  ASSERT_TRUE(next402());
  ASSERT_TRUE(fsys::exists(support + "/SorvTemp"));
  // Out of its place at once (the daemon's stores write into it meanwhile), then deleted.
  fsys::rename(support + GetParam().removed, fx_.path("/tmp/removed"));
  std::error_code ec;
  fsys::remove_all(fx_.path("/tmp/removed"), ec);

  const std::string meanwhile = user("Downloads/meanwhile.com");
  writeFile(meanwhile, kTestString);
  auto d = next402();
  ASSERT_TRUE(d) << "the file written after the removal was passed over";
  EXPECT_EQ(d->virusFilePath, meanwhile);
  EXPECT_TRUE(fx_.daemonLog().waitForLine("sorv could not do its work: what it needs was made again, restarting it"));
  EXPECT_TRUE(fsys::exists(fx_.engineFolder() + "/Sorv"));
  EXPECT_TRUE(eventually([&] { return fsys::exists(support + "/RealTimeProtection.watch"); }));

  // Written while the daemon is down: found by the catch-up after its next start.
  fx_.stopDaemon();
  const size_t startsBefore = count("file monitor started: 4 folders watched");
  const std::string whileDown = user("Documents/while-down.com");
  writeFile(whileDown, kTestString);
  ASSERT_TRUE(fx_.startDaemon());
  EXPECT_TRUE(fx_.daemonLog().waitFor([&](auto&) { return count("file monitor started: 4 folders watched") > startsBefore; }));
  EXPECT_TRUE(fx_.daemonLog().waitForLine("文件监控报毒，路径【" + whileDown + "】"));
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovalTest,
                         ::testing::Values(Removal{"EngineTemporaryFolder", "/SorvTemp"}, Removal{"SupportFolder", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The attack: a root directory whose own path holds the product's name, and a user's folder named
// like the product. Real-time protection judges the path below the root, and passes over only the
// product's own places.
// A protected folder deleted and made again is protected again, also when the user's home went
// with it: what it holds when it comes back and what is written into it later are scanned.
TEST_F(RealTimeTest, AProtectedFolderDeletedAndMadeAgainIsWatchedAgain) {
  start();
  size_t round = 0;
  for (const std::string& removed : {user("Downloads"), fx_.path("/Users/u")}) {
    SCOPED_TRACE(removed);
    const std::string n = std::to_string(round++);
    fsys::remove_all(removed);
    ASSERT_TRUE(fx_.daemonLog().waitFor([&](const std::vector<std::string>& lines) {
      return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
               return l.find("the watched folder " + user("Downloads") + " was removed") != std::string::npos;
             })) > round - 1;
    }));
    fsys::create_directories(user("Downloads/unpacked-" + n));
    const std::string held = user("Downloads/unpacked-" + n + "/held.com");
    writeFile(held, kTestString);
    auto first = next402();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->virusFilePath, held);
    const std::string later = user("Downloads/later-" + n + ".com");
    writeFile(later, kTestString);
    auto second = next402();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->virusFilePath, later);
  }
}

class ProductNamedRootTest : public RealTimeTest {
 protected:
  ProductNamedRootTest() : RealTimeTest("Aegiron-root") {}
};

TEST_F(ProductNamedRootTest, FilesAreScannedWhateverTheRootIsCalledAndOnlyTheProductsPlacesAreSkipped) {
  ASSERT_NE(fx_.root().find("Aegiron"), std::string::npos);
  start();
  std::string plain = user("Downloads/invoice.com");
  writeFile(plain, kTestString);
  auto d = next402();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->virusFilePath, plain);
  // A folder the user named like the product hides nothing.
  std::string hidden = user("Documents/Aegiron/tool.com");
  writeFile(hidden, kTestString);
  d = next402();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->virusFilePath, hidden);
  // The product's bundle is its own place: skipped, as the sentinel after it shows.
  writeFile(fx_.path("/Applications/Aegiron.app/Contents/Resources/marked.com"), kTestString);
  std::string sentinel = fx_.path("/Applications/sentinel.com");
  writeFile(sentinel, kTestString);
  d = next402();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->virusFilePath, sentinel);
}

class GuardIntegrationTest : public RealTimeTest {
 protected:
  GuardIntegrationTest() {
    bundle_ = fx_.path("/Applications/Aegiron.app");
    trash_ = user(".trash/Aegiron.app");
    writeFile(bundle_ + "/Contents/Info.plist", "<plist/>");
    fsys::create_directories(user(".trash"));
    state_ = fx_.path("/Library/Application Support/Aegiron/AGCommon");
  }
  ~GuardIntegrationTest() override {
    if (observer_) platform::notify::DistributedNotificationCenter::defaultCenter().removeObserver(observer_);
  }
  void observe() {
    platform::notify::DistributedNotificationCenter::ObserverOptions options;
    options.queue = platform::dispatch::Queue::serial("notifications");
    auto token = platform::notify::DistributedNotificationCenter::defaultCenter().addObserver(
        "AGAppDidDeleteNotification",
        [this](const platform::notify::DistributedNotification& n) {
          std::lock_guard lock(mu_);
          reasons_.push_back(n.userInfo["AGAppDeleteInterruptedReasonKey"].uint64Value());
          cv_.notify_all();
        },
        options);
    ASSERT_TRUE(token);
    observer_ = *token;
  }
  // Drags the bundle to the trash and returns the reason the guard posts (none: nothing posted).
  std::optional<uint64_t> deleteBundle() {
    size_t before;
    {
      std::lock_guard lock(mu_);
      before = reasons_.size();
    }
    fsys::rename(bundle_, trash_);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, integration::kWait, [&] { return reasons_.size() > before; })) return std::nullopt;
    return reasons_.back();
  }
  void setState(const std::string& file, const char* key, Value value) {
    fsys::create_directories(state_);
    ASSERT_TRUE(platform::defaults::UserDefaults::atPath(state_ + "/" + file)->set(key, std::move(value)).ok());
  }

  std::string bundle_, trash_, state_;
  platform::notify::ObserverToken observer_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> reasons_;
};

TEST_F(GuardIntegrationTest, TheBundleComesBackWithTheReasonOfEachState) {
  observe();
  start();
  // One quarantined file.
  writeFile(user("Downloads/keep.com"), kTestString);
  ASSERT_TRUE(next402());
  EXPECT_EQ(deleteBundle(), 4u);
  EXPECT_TRUE(fsys::exists(bundle_ + "/Contents/Info.plist"));
  EXPECT_FALSE(fsys::exists(trash_));
  EXPECT_TRUE(fx_.daemonLog().waitForLine("quarantine file count = 1"));
  EXPECT_TRUE(fx_.daemonLog().waitForLine("monitor not exist, launch monitor"));

  setState("userinfo.plist", AGUserInfoManager::kUserNameKey, Value("team-user"));
  EXPECT_EQ(deleteBundle(), 6u);
  EXPECT_TRUE(fsys::exists(bundle_));

  setState("pcm.plist", AGPCMCommonManager::kEnabledKey, Value(true));
  EXPECT_EQ(deleteBundle(), 1u);
  EXPECT_TRUE(fsys::exists(bundle_));
}

TEST_F(GuardIntegrationTest, WithNothingToKeepTheDaemonUninstallsAndExitsZero) {
  start();
  fsys::rename(bundle_, trash_);
  EXPECT_TRUE(fx_.daemonLog().waitForLine("reason = 0"));
  auto end = fx_.waitForDaemonExit();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited());
  EXPECT_EQ(end->status, 0);
  EXPECT_TRUE(fx_.daemonLog().waitForLine("exit daemon."));
  EXPECT_FALSE(fsys::exists(bundle_));
}

}  // namespace
