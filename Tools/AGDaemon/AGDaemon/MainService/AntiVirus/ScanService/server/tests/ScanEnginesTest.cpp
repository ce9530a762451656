// A scan task on several engines at once: the same results, in the same order, as on one.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/server/tests/ScanTestSupport.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using namespace scanservertest;
using platform::Value;

namespace scanengines {

std::shared_ptr<AGTrojanScanTask> fullScan(bool needDelete) {
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = 1;
  t->needDelete = needDelete;
  return t;
}

// A content engine that counts the files it has judged.
class CountingEngine : public ContentEngine {
 public:
  CountingEngine(std::function<void(const std::string&)> onStart, std::function<void()> onJudged)
      : ContentEngine(nullptr, std::move(onStart)), onJudged_(std::move(onJudged)) {}
  void scanFile(const ScanningFileRef& file) override {
    ContentEngine::scanFile(file);
    onJudged_();
  }

 private:
  std::function<void()> onJudged_;
};

// A full scan of a small tree on `engines` content engines. Every engine waits at a gate until the
// walk is over; with several engines, the first file begun is then held until two later files have
// been judged by the other engines.
struct TreeScan {
  TempDir dir;
  RecordingSender sender;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started;
  size_t judged = 0;
  std::vector<std::string> quarantined;
  std::atomic<int> enginesMade{0};
  std::atomic<bool> running{false};
  Gate walked{false};
  std::string firstFile;
  bool heldUntilOthersJudged = false;
  size_t files = 0;
  size_t scanners = 0;
  uint64_t enumerated = 0, scanned = 0;
  int64_t filtered = 0;

  explicit TreeScan(size_t engines) {
    const std::string data = "System/Volumes/Data/";
    dir.file(data + "A/0.bin", "EVIL");
    for (const char* f : {"A/1", "A/2", "B/0", "B/1.bin", "B/deep/2", "C/0", "C/1", "C/2.bin", "C/3", "top"}) {
      std::string name = f;
      dir.file(data + name, name.find(".bin") != std::string::npos ? "..EVIL.." : "clean " + name);
    }
    files = 11;
    dir.file(data + "B/empty", "");  // not a file to scan
    AGScanEnvironment env;
    env.sender = &sender;
    env.usersDir = platform::root::under(dir.path(), "/Users");
    env.dataVolumeDir = dir.path() + "/System/Volumes/Data";
    env.mountTable = [] { return std::vector<platform::fs::MountEntry>{}; };
    env.coalesceFolderMessages = false;  // every 165 compared
    env.scanEngines = engines;
    env.engineSlots = std::make_shared<ScanEngineSlots>(64);  // not the limit unless a test says so
    env.recordDetection = [](const std::string&, const std::string&) {};
    env.engineFactory = [this, engines](int64_t) -> EngineRef {
      ++enginesMade;
      auto onStart = [this, engines](const std::string& path) {
        walked.pass();
        std::unique_lock lock(m);
        started.push_back(path);
        if (engines > 1 && started.size() == 1) {
          firstFile = path;
          heldUntilOthersJudged = cv.wait_for(lock, kWait, [&] { return judged >= 2; });
        }
      };
      return std::make_shared<CountingEngine>(onStart, [this] {
        std::lock_guard lock(m);
        ++judged;
        cv.notify_all();
      });
    };
    env.quarantine = [this](const std::string& path, const VirusInfo&, const std::string&) {
      std::lock_guard lock(m);
      quarantined.push_back(path);
      return true;
    };
    AGScanServer server(env);
    server.didReceiveMessageId(kAGMsgScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(fullScan(true))),
                               kAGNodeApp, AGPeerIdentity::ofUser(0, 0));
    auto handlers = server.taskHandlers();
    EXPECT_EQ(handlers.size(), 1u);
    if (handlers.size() == 1) {
      auto h = handlers[0];
      scanners = h->scannerCount();
      EXPECT_TRUE(eventually([&] { return h->enumeratorState() == FileEnumerator::kFinished; }));
      walked.open();
      EXPECT_TRUE(sender.waitFor(kAGMsgScanTaskFinished));
      enumerated = h->fileEnumedCount();
      scanned = h->fileScannedCount();
      filtered = h->filteredCount();
    }
    walked.open();
    EXPECT_TRUE(server.waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  }

  std::vector<std::string> below(std::vector<std::string> paths) const {
    for (auto& p : paths) {
      if (p.rfind(dir.path(), 0) == 0) p.erase(0, dir.path().size());
    }
    return paths;
  }

  // Every message but the files' names (155), each as text with the paths below the test's folder:
  // what a client sees of the results.
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const auto& s : sender.sent()) {
      std::string text = std::to_string(s.id) + "@" + std::to_string(s.to);
      if (s.id == kAGMsgScanningFile) continue;
      if (auto f = s.payload.objectAs<AGScanFolderMessage>()) {
        for (const auto& folder : f->folderData)
          text += " " + folder->path + ":" + std::to_string(folder->status) + ":" + std::to_string(folder->scanCount);
      } else if (auto v = s.payload.objectAs<AGFoundVirusMessage>()) {
        text += " " + v->virusFilePath + " " + v->virusFileMd5;
      } else if (auto list = s.payload.asArray()) {
        for (const auto& item : *list) {
          if (auto v = item.objectAs<AGFoundVirusMessage>()) text += " " + v->virusFilePath;
        }
      }
      for (size_t at; (at = text.find(dir.path())) != std::string::npos;) text.erase(at, dir.path().size());
      out.push_back(text);
    }
    return out;
  }
};

TEST(ScanEngines, SeveralEnginesGiveTheResultsOfOneInTheSameOrder) {
  TreeScan one(1);
  ASSERT_EQ(one.scanners, 1u);
  ASSERT_EQ(one.scanned, one.files);
  const auto expected = one.results();
  ASSERT_FALSE(expected.empty());
  for (size_t engines : {size_t(1), size_t(2), size_t(4)}) {
    SCOPED_TRACE(engines);
    TreeScan run(engines);
    EXPECT_EQ(run.scanners, engines);
    EXPECT_EQ(run.enginesMade.load(), int(engines));
    EXPECT_EQ(run.enumerated, one.enumerated);
    EXPECT_EQ(run.scanned, one.scanned);
    EXPECT_EQ(run.filtered, one.filtered);
    EXPECT_EQ(run.below(run.quarantined), one.below(one.quarantined));
    EXPECT_EQ(run.results(), expected);
    if (engines > 1) {
      // Later files were judged before the first one: the results still came in the order of one
      // engine.
      std::lock_guard lock(run.m);
      EXPECT_TRUE(run.heldUntilOthersJudged) << run.firstFile;
    }
    // Each file's name went out once, before its result, and every name before the end.
    const auto sent = run.sender.sent();
    std::map<std::string, size_t> named;
    size_t end = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (auto f = sent[i].payload.objectAs<AGScanningFileMessage>()) {
        EXPECT_TRUE(named.emplace(f->scanningFilePath, i).second) << f->scanningFilePath;
      } else if (auto v = sent[i].payload.objectAs<AGFoundVirusMessage>(); v && sent[i].id == kAGMsgFoundVirus) {
        ASSERT_TRUE(named.count(v->virusFilePath)) << v->virusFilePath;
      } else if (sent[i].id == kAGMsgScanTaskFinished) {
        end = i;
      }
    }
    EXPECT_EQ(named.size(), run.files);
    for (auto& [path, at] : named) EXPECT_LT(at, end) << path;
    EXPECT_EQ(sent.back().id, kAGMsgScanTaskFinished);
  }
}

// A cancel stops every engine of the task and nothing of it is sent after.
TEST(ScanEngines, ACancelStopsEveryEngine) {
  TempDir dir;
  RecordingSender sender;
  for (int i = 0; i < 40; ++i) dir.file("d/f" + std::to_string(i), "clean");
  Gate hold(false);
  std::atomic<int> running{0}, made{0};
  std::vector<std::weak_ptr<EngineBase>> engines;
  std::mutex m;
  AGScanEnvironment env = completeScanEnvironment(&sender);
  env.scanEngines = 4;
  env.engineFactory = [&](int64_t) -> EngineRef {
    ++made;
    auto e = std::make_shared<ContentEngine>(nullptr, [&](const std::string&) {
      ++running;
      hold.pass();
      --running;
    });
    std::lock_guard lock(m);
    engines.push_back(e);
    return e;
  };
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = 2;
  t->scanPaths = {dir.path() + "/d"};
  AGScanServer server(env);
  server.didReceiveMessageId(kAGMsgScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp, AGPeerIdentity::ofUser(0, 0));
  // Every engine is on a file of its own.
  ASSERT_TRUE(eventually([&] { return running.load() == 4; }));
  std::thread releaser([&] {
    EXPECT_TRUE(eventually([&] { return server.taskHandlers().empty() || server.taskHandlers()[0]->cancelled(); }));
    hold.open();
  });
  server.didReceiveMessageId(kAGMsgCancelScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp, AGPeerIdentity::ofUser(0, 0));
  releaser.join();
  ASSERT_TRUE(server.waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  EXPECT_EQ(made.load(), 4);
  // The scanners are gone and with them every engine.
  std::lock_guard lock(m);
  for (auto& e : engines) EXPECT_TRUE(e.expired());
  EXPECT_TRUE(sender.withId(kAGMsgScanTaskFinished).empty());
  EXPECT_TRUE(sender.withId(kAGMsgScanTaskVirusList).empty());
}

// Engines that do not start leave the task to the ones that did; it ends as usual.
TEST(ScanEngines, ATaskRunsOnTheEnginesThatStarted) {
  TempDir dir;
  RecordingSender sender;
  for (int i = 0; i < 12; ++i) dir.file("d/f" + std::to_string(i), i == 5 ? "EVIL" : "clean");
  std::atomic<int> made{0};
  AGScanEnvironment env = completeScanEnvironment(&sender);
  env.scanEngines = 4;
  env.engineFactory = [&](int64_t) -> EngineRef {
    if (++made % 2 == 0) {
      auto broken = std::make_shared<scantest::FakeEngine>();
      broken->initOk = false;
      return broken;
    }
    return std::make_shared<ContentEngine>();
  };
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = 2;
  t->scanPaths = {dir.path() + "/d"};
  AGScanServer server(env);
  platform::log::Capture log;
  server.didReceiveMessageId(kAGMsgScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp, AGPeerIdentity::ofUser(0, 0));
  ASSERT_TRUE(sender.waitFor(kAGMsgScanTaskFinished));
  ASSERT_TRUE(server.waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  EXPECT_EQ(made.load(), 4);
  EXPECT_TRUE(log.contains("sorv引擎初始化失败"));
  EXPECT_EQ(sender.withId(kAGMsgScanningFile).size(), 12u);
  EXPECT_EQ(sender.withId(kAGMsgFoundVirus).size(), 1u);
  auto finished = sender.withId(kAGMsgScanTaskFinished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].payload.objectAs<AGTrojanScanTask>()) << "a clean end, not an error";
}

// An engine held on a file keeps only the few files that wait in its own scanner; the other engine
// takes every later file meanwhile, and every file is judged once.
TEST(ScanEngines, AHeldEngineKeepsOnlyItsFewFilesAndTheOtherTakesTheRest) {
  TempDir dir;
  RecordingSender sender;
  const size_t files = 3 * AGScanTaskHandler::kFilesWaitingPerEngine + 20;
  std::vector<std::string> expected;
  for (size_t i = 0; i < files; ++i) {
    std::string name = "d/f" + std::to_string(1000 + i);
    dir.file(name, i % 7 == 3 ? "EVIL" : "clean");
    if (i % 7 == 3) expected.push_back(dir.path() + "/" + name);
  }
  Gate walked(false), held(false);
  std::atomic<size_t> judgedByOther{0};
  std::atomic<int> made{0};
  AGScanEnvironment env = completeScanEnvironment(&sender);
  env.scanEngines = 2;
  env.engineFactory = [&](int64_t) -> EngineRef {
    const bool first = made++ == 0;
    // No engine starts before the walk is over, so that every file is enumerated before any is
    // judged; the first engine is then held on its first file.
    return std::make_shared<CountingEngine>(
        [&, first](const std::string&) {
          walked.pass();
          if (first) held.pass();
        },
        [&, first] {
          if (!first) ++judgedByOther;
        });
  };
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = 2;
  t->scanPaths = {dir.path() + "/d"};
  AGScanServer server(env);
  server.didReceiveMessageId(kAGMsgScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp,
                             AGPeerIdentity::ofUser(0, 0));
  auto handlers = server.taskHandlers();
  ASSERT_EQ(handlers.size(), 1u);
  ASSERT_TRUE(eventually([&] { return handlers[0]->enumeratorState() == FileEnumerator::kFinished; }));
  walked.open();
  // The held engine has its file and at most kFilesWaitingPerEngine more; the other judges the rest.
  const size_t others = files - 1 - AGScanTaskHandler::kFilesWaitingPerEngine;
  EXPECT_TRUE(eventually([&] { return judgedByOther.load() >= others; })) << judgedByOther.load();
  held.open();
  ASSERT_TRUE(sender.waitFor(kAGMsgScanTaskFinished));
  ASSERT_TRUE(server.waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  EXPECT_EQ(handlers[0]->fileScannedCount(), files);
  std::vector<std::string> found;
  for (const auto& m : sender.withId(kAGMsgFoundVirus)) {
    if (auto v = m.payload.objectAs<AGFoundVirusMessage>()) found.push_back(v->virusFilePath);
  }
  std::sort(expected.begin(), expected.end());  // the walk's order is the listing's, not the names'
  auto sortedFound = found;
  std::sort(sortedFound.begin(), sortedFound.end());
  EXPECT_EQ(sortedFound, expected);
  EXPECT_EQ(sender.withId(kAGMsgScanningFile).size(), files);
}

// Tasks at once share the cores: a second full scan gets the engines the first left free, and
// always one; what a task had is free again once it has ended.
TEST(ScanEngines, TasksAtOnceShareTheEnginesOfTheCores) {
  TempDir dir;
  RecordingSender sender;
  for (const char* d : {"a", "b", "c"}) {
    for (int i = 0; i < 4; ++i) dir.file(std::string(d) + "/f" + std::to_string(i), "clean");
  }
  Gate hold(false);
  AGScanEnvironment env = completeScanEnvironment(&sender);
  env.scanEngines = 2;
  env.engineSlots = std::make_shared<ScanEngineSlots>(2);
  env.engineFactory = [&](int64_t) -> EngineRef { return std::make_shared<ContentEngine>(&hold); };
  AGScanServer server(env);
  auto start = [&](const char* folder) {
    auto t = std::make_shared<AGTrojanScanTask>();
    t->scanType = 2;
    t->scanPaths = {dir.path() + "/" + folder};
    server.didReceiveMessageId(kAGMsgScanTask, Value(std::shared_ptr<const AGTrojanScanTask>(t)), kAGNodeApp,
                               AGPeerIdentity::ofUser(0, 0));
    for (const auto& h : server.taskHandlers()) {
      if (h->curScanTask()->scanPaths == t->scanPaths) return h;
    }
    return std::shared_ptr<AGScanTaskHandler>();
  };
  auto first = start("a");
  auto second = start("b");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->scannerCount(), 2u);
  EXPECT_EQ(second->scannerCount(), 1u) << "the cores are taken: only the task's own engine";
  EXPECT_EQ(env.engineSlots->inUse(), 3u);
  hold.open();
  ASSERT_TRUE(server.waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  EXPECT_EQ(env.engineSlots->inUse(), 0u);
  EXPECT_EQ(sender.withId(kAGMsgScanTaskFinished).size(), 2u);
  // Both ended: the next task has the cores again. It is held too, so that it is still there to be
  // looked at once started.
  hold.close();
  auto third = start("c");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->scannerCount(), 2u);
  hold.open();
  ASSERT_TRUE(server.waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
  EXPECT_EQ(env.engineSlots->inUse(), 0u);
  EXPECT_EQ(sender.withId(kAGMsgScanningFile).size(), 12u);
}

// How many engines a task gets: one for a quick scan; for the others the cores that the daemon may
// run on, at most four, unless the environment says.
TEST(ScanEngines, TheEngineCountFollowsTheCpuAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) cpus.push_back(c);
  }
  RecordingSender sender;
  auto h = AGScanTaskHandler::create(completeScanEnvironment(&sender), nullptr);
  struct Case {
    size_t allowed;   // cores this thread may run on
    size_t expected;  // engines of a full scan
  } cases[] = {{1, 1}, {2, 2}, {4, 4}, {6, 4}};
  for (const auto& c : cases) {
    if (cpus.size() < c.allowed) continue;  // the machine has fewer
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < c.allowed; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(h->scanEngineCount(1), c.expected) << c.allowed;
    EXPECT_EQ(h->scanEngineCount(2), c.expected) << c.allowed;
    EXPECT_EQ(h->scanEngineCount(0), 1u) << c.allowed;
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  AGScanEnvironment two = completeScanEnvironment(&sender);
  two.scanEngines = 2;
  EXPECT_EQ(AGScanTaskHandler::create(two, nullptr)->scanEngineCount(1), 2u);
  two.scanEngines = 9;
  EXPECT_EQ(AGScanTaskHandler::create(two, nullptr)->scanEngineCount(2), AGScanTaskHandler::kMaxScanEngines);
}

}  // namespace scanengines
