// Real-time protection over fake streams and a scripted engine: the protected folders, what is
// scanned and what is not, detections, engine failures, the monitor's messages and the reload.
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileMonitorService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/scanner/FakeEngine.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/fsevents/FakeEventStream.h"
#include "platform/log/Log.h"
#include "platform/runloop/RunLoop.h"
#include "platform/testing/Testing.h"
#include "platform/root/Root.h"
#include "platform/testing/ExpectEachFieldRequired.h"

namespace {

namespace fsys = std::filesystem;
using namespace platform::fsevents;
using scantest::TempDir;

// Polls cond until it holds; the deadline only ends a failing test.
bool eventually(const std::function<bool()>& cond) { return platform::testing::eventually(cond, std::chrono::seconds(15)); }

// Judges by name: "marked" in the name is a detection; verdicts can be scripted per path. Like the
// real engine, a reload waits for the file in progress (one lock over a file's whole exchange).
class ScriptedEngine : public EngineBase {
 public:
  bool initialize(bool) override { return initOk; }
  bool reload() override {
    std::lock_guard exchange(exchange_);
    ++reloads;
    return true;
  }
  int64_t engineId() const override { return kEngineIdSorv; }
  void scanFile(const ScanningFileRef& file) override {
    std::lock_guard exchange(exchange_);
    std::string path = file->filePath();
    {
      std::lock_guard lock(m);
      started.push_back(path);
    }
    gate.pass();
    unsigned verdict = path.find("marked") != std::string::npos ? kEngineVerdictMalicious : kEngineVerdictNone;
    {
      std::lock_guard lock(m);
      auto it = scripted.find(path);
      if (it != scripted.end() && !it->second.empty()) {
        verdict = it->second.front();
        it->second.erase(it->second.begin());
      }
    }
    // Scripted errors and time-outs are the engine's own failures, except kRefused (the file).
    if ((verdict == kEngineVerdictError || verdict == kEngineVerdictTimeout) && !refusedOnce(path)) {
      platform::Error e(kEngineErrorDomain, kEngineErrorNoAnswer);
      if (auto d = delegate()) d->engineFoundError(*this, &e);
    }
    VirusInfoRef virus;
    if (verdict == kEngineVerdictMalicious) {
      auto v = std::make_shared<VirusInfo>();
      v->virusName = "Test.Marker";
      v->detectEngine = kEngineIdSorv;
      virus = v;
    }
    if (auto d = delegate()) d->engineScanFileFinished(*this, file, verdict, virus);
    std::lock_guard lock(m);
    finished.push_back(path);
  }
  std::vector<std::string> startedPaths() {
    std::lock_guard lock(m);
    return started;
  }
  size_t finishedCount() {
    std::lock_guard lock(m);
    return finished.size();
  }
  bool refusedOnce(const std::string& path) {
    std::lock_guard lock(m);
    return refused.count(path) > 0;
  }
  void refuse(const std::string& path) {
    std::lock_guard lock(m);
    refused.insert(path);
    scripted[path] = {kEngineVerdictError};
  }
  void script(const std::string& path, std::vector<unsigned> verdicts) {
    std::lock_guard lock(m);
    scripted[path] = std::move(verdicts);
  }

  bool initOk = true;
  std::atomic<int> reloads{0};
  scantest::Gate gate;

 private:
  std::mutex m, exchange_;
  std::vector<std::string> started, finished;
  std::map<std::string, std::vector<unsigned>> scripted;
  std::set<std::string> refused;
};

struct Sent {
  platform::Value payload;
  uint64_t id, to;
};
class RecordingSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) override {
    std::lock_guard lock(m);
    sent.push_back({payload, messageId, toClient});
  }
  std::vector<Sent> all() {
    std::lock_guard lock(m);
    return sent;
  }

 private:
  std::mutex m;
  std::vector<Sent> sent;
};

// The roots of these tests lie in a folder whose name holds the product's: real-time protection
// must judge the path below the root, as the system names it.
std::string productNamedParent() {
  std::string parent = ::testing::TempDir() + "/Aegiron roots";
  fsys::create_directories(parent);
  return parent;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    apps_ = platform::root::under(root_.path(), "/Applications");
    users_ = platform::root::under(root_.path(), "/Users");
    home_ = users_ + "/u";
    for (const char* d : {"/Documents", "/Downloads", "/Desktop", "/Library"}) fsys::create_directories(home_ + d);
    fsys::create_directories(apps_);
  }
  ~ServiceTest() override {
    if (service_) service_->stop();
  }

  FileMonitorEnvironment environment() {
    FileMonitorEnvironment env;
    env.sender = &sender_;
    env.xpcService = &xpc_;
    env.streams = &streams_;
    env.runLoop = &platform::runloop::RunLoop::current();
    env.rootDir = platform::root::under(root_.path(), "/");  // the root as the table writes it
    env.applicationsDir = apps_;
    env.usersDir = users_;
    env.scanner.engineFactory = [this](int64_t id) -> EngineRef {
      if (id != kEngineIdSorv) return nullptr;
      engine_ = std::make_shared<ScriptedEngine>();
      engine_->initOk = engineStarts_;
      return engine_;
    };
    env.scanner.quarantine = [this](const std::string& path, const VirusInfo& v, const std::string& md5) {
      std::lock_guard lock(m_);
      quarantined_.push_back(path + " " + v.virusName + " " + md5);
      if (!quarantineAnswers_.empty()) {
        const bool answer = quarantineAnswers_.front();
        quarantineAnswers_.erase(quarantineAnswers_.begin());
        return answer;
      }
      return quarantineSucceeds_;
    };
    env.scanner.recordDetection = [this](const std::string& path, const std::string&) {
      std::lock_guard lock(m_);
      recorded_.push_back(path);
    };
    env.scanner.saveScanLog = [this](AGVirusScanLogRecord& r) {
      std::lock_guard lock(m_);
      rows_.push_back(r);
      return true;
    };
    env.scanner.deployNewSorv = [this] {
      ++deploys_;
      return true;
    };
    env.scanner.notifications = &center_;
    env.appGuard = [this] { ++guards_; };
    // The test's folders are its own: nothing is made again.
    env.restoreSupportFiles = [] { return false; };
    env.restore = [this](const platform::Value& element, const AGPeerIdentity&) {
      auto m = element.objectAs<AGQuarantineFileMessage>();
      std::lock_guard lock(m_);
      restores_.push_back(m ? m->origPath + " " + m->origMd5 : "?");
      auto answer = std::make_shared<AGHandleQuarantineFileMessage>();
      answer->errorCode = restoreAnswers_.empty() ? AGHandleQuarantineFileMessage::kSuccess : restoreAnswers_.front();
      if (!restoreAnswers_.empty()) restoreAnswers_.erase(restoreAnswers_.begin());
      return std::shared_ptr<const AGHandleQuarantineFileMessage>(answer);
    };
    env.quarantinedMd5sOf = [](const std::string&, const AGPeerIdentity&) { return std::vector<std::string>{"filemd5"}; };
    return env;
  }
  bool startService() {
    service_ = FileMonitorService::create(environment());
    return service_->start().ok();
  }
  // Delivers one event to the stream of folder (ids grow, never consecutive).
  void event(const std::string& folder, const std::string& path, uint32_t flags) {
    auto s = streams_.streamFor(folder);
    ASSERT_TRUE(s) << folder;
    nextId_ += 2;
    s->deliver({{path, flags, nextId_}});
  }
  std::string file(const std::string& path, const std::string& content = "content") {
    fsys::create_directories(fsys::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Waits until the engine has finished n files and everything after them is done.
  void waitScanned(size_t n) {
    ASSERT_TRUE(eventually([&] { return engine_ && engine_->finishedCount() >= n; }));
    ASSERT_TRUE(eventually([&] { return service_->monitorScanner()->logRecordCount() == 0; }));
  }

  TempDir root_{productNamedParent()};
  std::string apps_, users_, home_;
  RecordingSender sender_;
  AGXpcService xpc_;
  // A client's message, handed to the service when it owns it, as root sent it (the node and the
  // payload unjudged: the service's own checks are under test).
  void deliver(uint64_t id, const platform::Value& payload, uint64_t from) {
    if (AGFindMessageInfo(id)->owner == service_->messageOwner())
      service_->didReceiveMessageId(id, payload, from, AGPeerIdentity::ofUser(0, 0));
  }
  FakeEventStreamFactory streams_;
  platform::notify::NotificationCenter center_;
  std::shared_ptr<ScriptedEngine> engine_;
  std::shared_ptr<FileMonitorService> service_;
  bool engineStarts_ = true;
  bool quarantineSucceeds_ = true;
  std::vector<bool> quarantineAnswers_;  // the first answers of the quarantine, then quarantineSucceeds_
  size_t quarantineCalls() {
    std::lock_guard lock(m_);
    return quarantined_.size();
  }
  std::atomic<int> deploys_{0}, guards_{0};
  EventId nextId_ = 100;
  std::mutex m_;
  std::vector<std::string> quarantined_, recorded_, restores_;
  std::vector<AGVirusScanLogRecord> rows_;
  std::vector<int64_t> restoreAnswers_;
};

TEST_F(ServiceTest, ProtectsApplicationsAndTheUsersFoldersAmongTheFirstHundredEntries) {
  fsys::create_directories(users_ + "/v/Desktop");
  file(users_ + "/notes.txt");
  fsys::create_directory_symlink(home_, users_ + "/link");
  auto dirs = FileMonitorService::create(environment())->getMonitorDirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs[0], apps_);
  std::set<std::string> rest(dirs.begin() + 1, dirs.end());
  EXPECT_EQ(rest, (std::set<std::string>{home_ + "/Documents", home_ + "/Downloads", home_ + "/Desktop",
                                          users_ + "/v/Desktop"}));

  for (int i = 0; i < 120; ++i) fsys::create_directories(users_ + "/e" + std::to_string(i) + "/Desktop");
  // 124 entries now: only the folders among the first 100 listed count (files and links too).
  size_t protectedFolders = FileMonitorService::create(environment())->getMonitorDirs().size() - 1;
  EXPECT_LE(protectedFolders, 100u + 2u);
  EXPECT_GE(protectedFolders, 100u - 3u);
}

TEST_F(ServiceTest, AMissingCollaboratorFailsTheBuildNamingIt) {
  using Env = FileMonitorEnvironment;
  const std::vector<std::pair<const char*, std::function<void(Env&)>>> cases = {
      {"sender", [](Env& e) { e.sender = nullptr; }},
      {"xpcService", [](Env& e) { e.xpcService = nullptr; }},
      {"streams", [](Env& e) { e.streams = nullptr; }},
      {"runLoop", [](Env& e) { e.runLoop = nullptr; }},
      {"applicationsDir", [](Env& e) { e.applicationsDir.clear(); }},
      {"usersDir", [](Env& e) { e.usersDir.clear(); }},
      {"restoreSupportFiles", [](Env& e) { e.restoreSupportFiles = nullptr; }},
      {"appGuard", [](Env& e) { e.appGuard = nullptr; }},
      {"restore", [](Env& e) { e.restore = nullptr; }},
      {"quarantinedMd5sOf", [](Env& e) { e.quarantinedMd5sOf = nullptr; }},
      // The scanner's, checked when the service is built although the scanner is made later.
      {"quarantine", [](Env& e) { e.scanner.quarantine = nullptr; }},
      {"recordDetection", [](Env& e) { e.scanner.recordDetection = nullptr; }},
      {"saveScanLog", [](Env& e) { e.scanner.saveScanLog = nullptr; }},
      {"deployNewSorv", [](Env& e) { e.scanner.deployNewSorv = nullptr; }},
      {"notifications", [](Env& e) { e.scanner.notifications = nullptr; }},
  };
  platform::testing::expectEachFieldRequired<Env>(environment(), cases,
                                                  [](Env env) { FileMonitorService::create(std::move(env)); });
  // The scanner made on its own has no engine factory of the service's to fall back on.
  FileMonitorScannerEnvironment scanner = environment().scanner;
  scanner.engineFactory = nullptr;
  EXPECT_THROW(FileMonitorScanner::create(std::move(scanner)), std::invalid_argument);
}

TEST_F(ServiceTest, StartWatchesEveryFolderAndSaysNoWhenOneCouldNotBeWatched) {
  streams_.failStartFor(home_ + "/Downloads");
  platform::log::Capture log;
  EXPECT_FALSE(startService());
  auto running = streams_.runningPaths();
  EXPECT_EQ(std::set<std::string>(running.begin(), running.end()),
            (std::set<std::string>{apps_, home_ + "/Documents", home_ + "/Desktop"}));
  EXPECT_TRUE(log.contains("file monitor could not watch " + home_ + "/Downloads"));
  EXPECT_EQ(xpc_.handlerCount(), 1u);
}

TEST_F(ServiceTest, NoEngineNoProtectionAndNoMessages) {
  engineStarts_ = false;
  platform::log::Capture log;
  EXPECT_FALSE(startService());
  EXPECT_TRUE(log.contains("sorv引擎初始化失败"));
  EXPECT_TRUE(log.contains("所有引擎都初始化失败，文件监控失效"));
  EXPECT_TRUE(log.contains("文件监控扫描器初始化失败！"));
  EXPECT_TRUE(log.contains("stop file monitor"));
  EXPECT_TRUE(streams_.runningPaths().empty());
  EXPECT_EQ(xpc_.handlerCount(), 0u);
}

TEST_F(ServiceTest, SkippedAndFilteredPathsNeverReachTheEngine) {
  ASSERT_TRUE(startService());
  std::string dl = home_ + "/Downloads";
  const std::string skipped[] = {
      dl + "/setup.download/payload.exe", dl + "/report.crash", dl + "/proj/.git/objects/a",
      dl + "/big.vmwarevm/disk", dl + "/Cache.db", dl + "/.DS_Store",
  };
  for (const auto& p : skipped) event(dl, file(p), kEventFlagItemCreated | kEventFlagItemModified);
  // The product's own places are skipped, not the product's name in a user's folder.
  event(apps_, file(apps_ + "/Aegiron.app/Contents/MacOS/Aegiron"), kEventFlagItemCreated | kEventFlagItemModified);
  event(apps_, apps_ + "/Aegiron.app", kEventFlagItemRenamed | kEventFlagItemIsDir);
  std::string empty = file(dl + "/empty", "");
  std::string link = dl + "/link";
  fsys::create_symlink(dl + "/empty", link);
  platform::log::Capture log;
  event(dl, empty, kEventFlagItemModified);
  event(dl, link, kEventFlagItemCreated);
  event(dl, dl + "/vanished", kEventFlagItemModified);
  std::string named = file(dl + "/Aegiron/x");
  event(dl, named, kEventFlagItemCreated | kEventFlagItemModified);
  std::string lookalike = file(apps_ + "/Aegiron.app.old/payload");
  event(apps_, lookalike, kEventFlagItemCreated);
  std::string sentinel = file(dl + "/sentinel.txt");
  event(dl, sentinel, kEventFlagItemModified);
  waitScanned(3);
  EXPECT_EQ(engine_->startedPaths(), (std::vector<std::string>{named, lookalike, sentinel}));
  EXPECT_TRUE(log.contains("file[" + empty + "] was filtered"));
  EXPECT_TRUE(log.contains("file[" + link + "] was filtered"));
  EXPECT_TRUE(log.contains("文件监控开始扫描文件：" + sentinel));
}

// A start that finds the watch mark of an earlier run scans what changed in the protected folders
// since that mark, passing over the product's places and the skip list as events do; a start
// without a mark, or whose mark is later than every change, scans nothing. Every start leaves a
// mark of its own.
TEST_F(ServiceTest, AStartCatchesUpOnWhatChangedSinceTheLastWatch) {
  const std::string dl = home_ + "/Downloads";
  const std::string changed = file(dl + "/deep/er/changed.txt");
  const std::string inApps = file(apps_ + "/Tool.app/tool");
  const std::string empty = file(home_ + "/Desktop/empty", "");
  file(apps_ + "/Aegiron.app/Contents/MacOS/Aegiron");
  file(dl + "/report.crash");
  file(platform::root::inHome(home_, "Library/outside.txt"));
  const int64_t now = int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count());
  struct Case {
    const char* what;
    std::optional<int64_t> mark;
    std::vector<std::string> scanned;
  };
  const Case cases[] = {
      {"no mark: the first start", std::nullopt, {}},
      {"a mark later than every change", now + int64_t(3600) * 1000000000, {}},
      {"a mark before the changes", now - int64_t(3600) * 1000000000, {inApps, changed}},
  };
  const std::string mark = root_.path() + "/RealTimeProtection.watch";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove(mark);
    if (c.mark) std::ofstream(mark) << *c.mark << "\n";
    auto env = environment();
    env.watchMarkPath = mark;
    platform::log::Capture log;
    service_ = FileMonitorService::create(std::move(env));
    ASSERT_TRUE(service_->start().ok());
    service_->waitForIntake();
    waitScanned(c.scanned.size());
    auto started = engine_->startedPaths();
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()),
              std::set<std::string>(c.scanned.begin(), c.scanned.end()));
    if (!c.scanned.empty()) { EXPECT_TRUE(log.contains("file[" + empty + "] was filtered")); }
    auto written = platform::fs::readFile(mark);
    ASSERT_TRUE(written.ok());
    EXPECT_GT(std::stoll(*written), now - int64_t(60) * 1000000000) << "the start's own mark";
    service_->stop();
    service_.reset();
  }
}

// A watch mark removed with its folder (the whole support folder) is written again at the next
// look, seconds later, not at the next minute's write: the folder is made again with it.
TEST_F(ServiceTest, AWatchMarkRemovedWithItsFolderIsBackAtTheNextLook) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  const std::string support = root_.path() + "/support", mark = support + "/RealTimeProtection.watch";
  fsys::create_directories(support);
  std::atomic<int> restores{0};
  auto env = environment();
  env.watchMarkPath = mark;
  env.restoreSupportFiles = [&] {
    ++restores;
    fsys::create_directories(support);
    return true;
  };
  service_ = FileMonitorService::create(std::move(env));
  ASSERT_TRUE(service_->start().ok());
  ASSERT_TRUE(fsys::exists(mark));
  platform::log::Capture log;
  fsys::remove_all(support);
  clock->advance(FileMonitorService::kWatchMarkCheckInterval);
  EXPECT_TRUE(eventually([&] {
    platform::runloop::RunLoop::current().runOnce();
    return fsys::exists(mark);
  }));
  EXPECT_EQ(restores.load(), 1);
  EXPECT_TRUE(log.contains("the watch mark's folder had gone: the support files were made again, the mark is written again"));
}

TEST_F(ServiceTest, AFolderMovedInIsScannedEntryByEntryInOrder) {
  ASSERT_TRUE(startService());
  std::string desk = home_ + "/Desktop";
  std::string tree = desk + "/tree";
  file(tree + "/a/deep/one.txt");
  file(tree + "/a/inner.download");  // the skip list is for the event's path, not the entries
  file(tree + "/two.txt");
  std::string after = file(desk + "/after.txt");
  event(desk, tree, kEventFlagItemRenamed | kEventFlagItemIsDir);
  event(desk, after, kEventFlagItemModified);
  waitScanned(4);
  auto started = engine_->startedPaths();
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 3),
            (std::set<std::string>{tree + "/a/deep/one.txt", tree + "/a/inner.download", tree + "/two.txt"}));
  EXPECT_EQ(started[3], after) << "the walk keeps the order of the events";
  EXPECT_EQ(guards_.load(), 0);
}

class DetectionTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DetectionTest, IsQuarantinedReportedWithItsOutcomeAndLogged) {
  quarantineSucceeds_ = GetParam();
  ASSERT_TRUE(startService());
  platform::log::Capture log;
  std::string marked = file(apps_ + "/marked.bin", "bad bytes");
  std::string clean = file(apps_ + "/clean.bin");
  event(apps_, clean, kEventFlagItemCreated | kEventFlagItemModified);
  event(apps_, marked, kEventFlagItemCreated | kEventFlagItemModified);
  waitScanned(2);

  std::vector<Sent> sent = sender_.all();
  ASSERT_EQ(sent.size(), 1u) << "the clean file says nothing";
  EXPECT_EQ(sent[0].id, uint64_t(kAGMsgMonitorFoundVirus));
  EXPECT_EQ(sent[0].to, kAGNodeMonitor);
  auto d = sent[0].payload.objectAs<AGFoundVirusMessage>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->virusFilePath, marked);
  EXPECT_EQ(d->scanModule, "文件监控");
  EXPECT_EQ(d->handleSuc, quarantineSucceeds_);
  EXPECT_EQ(d->virusFileMd5.size(), 32u);
  ASSERT_TRUE(d->virusInfo);
  EXPECT_EQ(d->virusInfo->virusName, "Test.Marker");
  {
    std::lock_guard lock(m_);
    EXPECT_EQ(quarantined_, (std::vector<std::string>{marked + " Test.Marker " + d->virusFileMd5}));
    EXPECT_EQ(recorded_, (std::vector<std::string>{marked}));
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].scanType, SCAN_TYPE_REAL_TIME);
    ASSERT_EQ(rows_[0].virusData().size(), 1u);
    EXPECT_EQ(rows_[0].virusData()[0]->virusFilePath, marked);
    EXPECT_EQ(rows_[0].scanFileNum + rows_[0].foundVirusNum + rows_[0].handleVirusSucNum, 0u);
    EXPECT_GE(rows_[0].scanCostSeconds, 0.0);
  }
  EXPECT_TRUE(log.contains("文件监控报毒，路径【" + marked + "】，报毒名【Test.Marker】"));
  EXPECT_TRUE(log.contains("文件扫描结束，结果【报黑】，报毒名[Test.Marker], 文件[" + marked + "]"));
  EXPECT_TRUE(log.contains("save log record, file[" + marked + "]"));
  EXPECT_TRUE(log.contains("result = 1"));
}

INSTANTIATE_TEST_SUITE_P(QuarantineOutcome, DetectionTest, ::testing::Bool());

// A detection whose quarantine failed (for a reason that passes) is tried again while the service
// runs, each try later than the one before, a bounded number of times; a file gone meanwhile is
// not tried again, and one changed since it was detected is judged anew.
TEST_F(ServiceTest, AQuarantineThatFailedIsTriedAgainWhileTheServiceRuns) {
  constexpr int kMax = FileMonitorScanner::kQuarantineRetries;
  enum class Then { Nothing, Remove, Change };
  const struct {
    const char* name;
    std::vector<bool> answers;
    bool afterwards;  // the answer of every later try
    Then then;        // done to the file before the first try again
    size_t calls;     // of the quarantine in all
    const char* said;
  } cases[] = {
      {"succeeds on the second try again", {false, false}, true, Then::Nothing, 3, "was quarantined when tried again (2)"},
      {"never succeeds", {}, false, Then::Nothing, size_t(1 + kMax), "after 10 more tries; it stays where it is"},
      {"the file is gone", {false}, true, Then::Remove, 1, "is gone; its quarantine is not tried again"},
      {"the file changed", {false}, true, Then::Change, 2, "changed since it was detected; it is scanned anew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<platform::clock::VirtualClock>();
    platform::clock::ScopedClock scoped(clock);
    {
      std::lock_guard lock(m_);
      quarantined_.clear();
      quarantineAnswers_ = c.answers;
    }
    quarantineSucceeds_ = c.afterwards;
    ASSERT_TRUE(startService());
    platform::log::Capture log;
    const std::string marked = file(home_ + "/Downloads/marked-" + std::to_string(&c - cases) + ".bin", "bad bytes");
    event(home_ + "/Downloads", marked, kEventFlagItemCreated | kEventFlagItemModified);
    ASSERT_TRUE(eventually([&] { return quarantineCalls() == 1; }));
    if (c.then == Then::Remove) fsys::remove(marked);
    if (c.then == Then::Change) {
      std::ofstream(marked, std::ios::app) << " and more";
      // Another change time than the detected file's, whatever the file system's resolution.
      ::utimensat(AT_FDCWD, marked.c_str(), nullptr, 0);
    }
    // No pause between two tries is longer than the longest: the time moves on by that much until
    // the outcome is said (a try again planned while the time moved is due at the next step).
    EXPECT_TRUE(eventually([&] {
      if (log.contains(c.said)) return true;
      clock->advance(FileMonitorScanner::kMaxQuarantineRetry);
      return false;
    })) << c.said;
    // (A changed file's new detection is quarantined after the line that says it is scanned anew.)
    EXPECT_TRUE(eventually([&] { return quarantineCalls() == c.calls; })) << quarantineCalls();
    EXPECT_TRUE(eventually([&] { return service_->monitorScanner()->logRecordCount() == 0; }));
    EXPECT_EQ(quarantineCalls(), c.calls);
    service_->stop();
    service_.reset();
  }
}

TEST_F(ServiceTest, AFileTheEngineFailedOnIsScannedOnceMoreAndNeverTakenForClean) {
  ASSERT_TRUE(startService());
  std::string dl = home_ + "/Downloads";
  std::string marked = file(dl + "/marked-after-crash.exe");
  std::string hopeless = file(dl + "/hopeless.bin");
  std::string refused = file(dl + "/refused.bin");
  engine_->script(marked, {kEngineVerdictError});  // the engine died on it once
  engine_->script(hopeless, {kEngineVerdictTimeout, kEngineVerdictError});
  engine_->refuse(refused);  // a file the engine cannot take: no engine failure, no second try
  platform::log::Capture log;
  event(dl, marked, kEventFlagItemModified);
  event(dl, hopeless, kEventFlagItemModified);
  event(dl, refused, kEventFlagItemModified);
  waitScanned(5);
  EXPECT_EQ(engine_->startedPaths(), (std::vector<std::string>{marked, marked, hopeless, hopeless, refused}));
  auto sent = sender_.all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.objectAs<AGFoundVirusMessage>()->virusFilePath, marked);
  EXPECT_EQ(service_->monitorScanner()->engineFailureCount(), 1u);
  EXPECT_TRUE(log.contains("file[" + hopeless + "] was not judged"));
  std::lock_guard lock(m_);
  EXPECT_EQ(rows_.size(), 1u);
}

TEST_F(ServiceTest, TheMonitorsMessages) {
  ASSERT_TRUE(startService());
  deliver(kAGMsgMonitorAliveQuery, platform::Value(kAGEmptyMessage), kAGNodeMonitor);
  deliver(kAGMsgAlive, platform::Value(kAGEmptyMessage), kAGNodeMonitor);
  deliver(kAGMsgFastScan, platform::Value(kAGEmptyMessage), kAGNodeMonitor);
  auto sent = sender_.all();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.id, uint64_t(kAGMsgAlive));
    EXPECT_EQ(s.to, kAGNodeMonitor);
    ASSERT_TRUE(s.payload.asString());
    EXPECT_EQ(*s.payload.asString(), std::string(kAGEmptyMessage));
  }

  auto detection = std::make_shared<AGFoundVirusMessage>();
  detection->virusFilePath = home_ + "/Documents/x.exe";
  detection->virusFileMd5 = "cloudmd5";
  platform::Value payload{std::shared_ptr<const AGFoundVirusMessage>(detection)};
  platform::log::Capture log;
  deliver(kAGMsgMonitorRestoreFile, payload, kAGNodeApp);
  EXPECT_TRUE(log.contains("only the monitor sends it"));
  restoreAnswers_ = {AGHandleQuarantineFileMessage::kFailure};
  deliver(kAGMsgMonitorRestoreFile, payload, kAGNodeMonitor);
  EXPECT_EQ(service_->clientId(), kAGNodeMonitor);
  {
    std::lock_guard lock(m_);
    // The row is found by the file's digest when the detection's cloud MD5 names none.
    EXPECT_EQ(restores_, (std::vector<std::string>{detection->virusFilePath + " cloudmd5",
                                                    detection->virusFilePath + " filemd5"}));
  }
  EXPECT_TRUE(log.contains("restore file start, file path = " + detection->virusFilePath));
  EXPECT_FALSE(log.contains("restore file failed"));
  deliver(kAGMsgMonitorRestoreFile, platform::Value("not a detection"), kAGNodeMonitor);
  EXPECT_TRUE(log.contains("data is wrong, data = "));
  EXPECT_EQ(sender_.all().size(), 2u) << "a restore answers nothing";
}

TEST_F(ServiceTest, AnEngineUpdateReloadsBetweenFilesWithoutHoldingThePoster) {
  ASSERT_TRUE(startService());
  std::string dl = home_ + "/Downloads";
  engine_->gate.close();
  event(dl, file(dl + "/busy.bin"), kEventFlagItemModified);
  ASSERT_TRUE(eventually([&] { return engine_->startedPaths().size() == 1; }));
  platform::log::Capture log;
  center_.post(kSorvUpdateNotify);  // returns while the engine still holds the file
  EXPECT_EQ(engine_->reloads.load(), 0);
  engine_->gate.open();
  service_->monitorScanner()->waitForReloads();
  EXPECT_EQ(engine_->reloads.load(), 1);
  EXPECT_EQ(deploys_.load(), 1);
  EXPECT_EQ(engine_->finishedCount(), 1u);
  EXPECT_TRUE(log.contains("文件监控开始重新加载SORV"));
  EXPECT_TRUE(log.contains("文件监控重新加载SORV成功"));
  // Files go on after the reload.
  event(dl, file(dl + "/after.bin"), kEventFlagItemModified);
  waitScanned(2);
}

TEST_F(ServiceTest, RemovalsAndMovesOutRunTheGuardOnly) {
  ASSERT_TRUE(startService());
  std::string doc = home_ + "/Documents";
  event(doc, doc + "/deleted.txt", kEventFlagItemRemoved);
  event(doc, doc + "/moved-away.txt", kEventFlagItemRenamed);
  EXPECT_EQ(guards_.load(), 2);
  std::string sentinel = file(doc + "/sentinel");
  event(doc, sentinel, kEventFlagItemCreated);
  waitScanned(1);
  EXPECT_EQ(engine_->startedPaths(), (std::vector<std::string>{sentinel}));
}

}  // namespace
