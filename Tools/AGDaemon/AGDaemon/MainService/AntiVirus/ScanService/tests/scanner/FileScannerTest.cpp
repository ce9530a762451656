/*
 * Drives a FileScanner with a fake engine whose gate can hold a file, so that queueing, blocking,
 * stopping and suspending can be checked at known moments. The fixture's factory creates the
 * engine during initialize, files go in through addScanFileTask, and the engine reports to its
 * delegate before it counts a file as finished. Most tests therefore close the gate, wait until a
 * file has started, arrange the queue, and then open the gate. The last test leaves the queue
 * aside and checks which scanner follows a given engine and verdict.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/ScannerInfo.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/scanner/FakeEngine.h"
#include "platform/log/Log.h"

namespace {

using namespace scantest;

struct RecordingScannerDelegate : FileScannerDelegate {
  void begineInitializeScanner(FileScanner&) override { add("begineInitializeScanner"); }
  void scannerInitialized(FileScanner&) override { add("scannerInitialized"); }
  void scannerSuspended(FileScanner&) override { add("scannerSuspended"); }
  void scannerResumed(FileScanner&) override { add("scannerResumed"); }
  void scannerStopped(FileScanner&) override { add("scannerStopped"); }
  void begineUninitializeScanner(FileScanner&) override { add("begineUninitializeScanner"); }
  void scannerUninitialized(FileScanner&) override { add("scannerUninitialized"); }
  void begineReloadScanner(FileScanner&) override { add("begineReloadScanner"); }
  void scannerReloaded(FileScanner&) override { add("scannerReloaded"); }
  // The path is part of the event, so a test can tell which file was begun and how often.
  void scannerBeginScanFile(FileScanner&, const ScanningFileRef& f) override { add("begin " + f->filePath()); }
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  // Empties the record while returning it, so each check sees only what happened since the
  // previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(events, {});
  }
  std::mutex m;
  std::vector<std::string> events;
};

class FileScannerTest : public ::testing::Test {
 protected:
  FileScannerTest()
      : scanner([this](int64_t id) -> EngineRef {
          if (id != kEngineIdSorv && id != kEngineIdBlackWhiteList) return nullptr;
          engine = std::make_shared<FakeEngine>(id);
          engine->initOk = engineStarts;
          return engine;
        }) {
    scanner.setScannerDelegate(delegate);
    scanner.setEngineDelegate(engineDelegate);
  }
  ScanningFileRef file(const std::string& p) { return std::make_shared<ScanningFile>(p); }

  bool engineStarts = true;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<RecordingScannerDelegate> delegate = std::make_shared<RecordingScannerDelegate>();
  std::shared_ptr<RecordingEngineDelegate> engineDelegate = std::make_shared<RecordingEngineDelegate>();
  // Declared last, so it is built after the members its factory writes to and destroyed before
  // them.
  FileScanner scanner;
};

TEST_F(FileScannerTest, ScansOneFileAfterAnotherInOrder) {
  ASSERT_TRUE(scanner.initialize(kEngineIdSorv, false));
  EXPECT_EQ(scanner.state(), FileScanner::kRunning);
  EXPECT_EQ(scanner.engineID(), kEngineIdSorv);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  engine->onScan = [&](const ScanningFile&) {
    // A second scan entering before the first has left would raise the counter to 2. The yield
    // gives such an overlap a better chance to show.
    if (++inside > 1) overlapped = true;
    std::this_thread::yield();
    --inside;
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back("/f" + std::to_string(i));
  for (auto& p : paths) EXPECT_TRUE(scanner.addScanFileTask(file(p)));
  engine->waitFinished(paths.size());
  EXPECT_EQ(engine->finished(), paths);
  EXPECT_FALSE(overlapped);
  // No further wait is needed, because the fake engine reports a file before it counts it as
  // finished.
  ASSERT_EQ(engineDelegate->files().size(), paths.size());  // the engine delegate was handed on
  auto events = delegate->take();
  EXPECT_EQ(events[0], "begineUninitializeScanner");  // initialize first uninitialises what ran before
  EXPECT_EQ(std::count(events.begin(), events.end(), "begin /f0"), 1);
}

TEST_F(FileScannerTest, UnsupportedEngineOrEngineThatDoesNotStart) {
  platform::log::Capture log;
  // The factory returns null for 5, so initialize fails and no engine is kept.
  EXPECT_FALSE(scanner.initialize(5, false));
  EXPECT_TRUE(log.contains("unsupport engine!!"));
  EXPECT_EQ(scanner.engine(), nullptr);

  engineStarts = false;
  // Here the factory does deliver an engine, but its own initialize returns false; the scanner
  // must not hold on to it.
  EXPECT_FALSE(scanner.initialize(kEngineIdSorv, false));
  EXPECT_EQ(scanner.engine(), nullptr);
  // The scanner's built-in factory, used when none is passed in, follows the same rule of
  // returning null for an unknown id.
  EXPECT_EQ(FileScanner::makeEngine(5), nullptr);
  EXPECT_EQ(FileScanner::makeEngine(kEngineIdBlackWhiteList)->engineId(), kEngineIdBlackWhiteList);
}

TEST_F(FileScannerTest, StopDropsWaitingFilesWaitsForTheRunningOneAndRefusesMore) {
  ASSERT_TRUE(scanner.initialize(kEngineIdSorv, false));
  engine->gate.close();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(scanner.addScanFileTask(file("/f" + std::to_string(i))));
  // Makes sure /f0 is in the engine before stop() is called; otherwise it could be dropped with
  // the four waiting files and nothing would finish.
  engine->waitStarted(1);
  EXPECT_TRUE(scanner.isScanning());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    scanner.stop();
    stopped = true;
  });
  // stop() cannot return while the first file is still in the engine.
  while (scanner.pendingFileCount() != 0) std::this_thread::yield();
  // The queue is already empty, so stop() has begun, yet it cannot have returned because the gate
  // still holds /f0.
  EXPECT_FALSE(stopped);
  engine->gate.open();
  stopper.join();
  EXPECT_EQ(engine->finished(), (std::vector<std::string>{"/f0"}));
  EXPECT_EQ(scanner.state(), FileScanner::kStopped);
  EXPECT_FALSE(scanner.isScanning());
  EXPECT_FALSE(scanner.addScanFileTask(file("/late")));  // refused: never reaches the engine
  EXPECT_EQ(delegate->take().back(), "scannerStopped");

  ASSERT_TRUE(scanner.initialize(kEngineIdSorv, false));  // a new start accepts files again
  EXPECT_TRUE(scanner.addScanFileTask(file("/again")));
  // Initialize created a new fake engine, so the count starts again and 1 means /again.
  engine->waitFinished(1);
}

TEST_F(FileScannerTest, ARetriedFileGoesAheadOfTheWaitingOnesWithoutWaitingForRoom) {
  ASSERT_TRUE(scanner.initialize(kEngineIdSorv, false));
  scanner.setMaxPendingFiles(2);
  engine->gate.close();
  ASSERT_TRUE(scanner.addScanFileTask(file("/a")));
  engine->waitStarted(1);
  ASSERT_TRUE(scanner.addScanFileTask(file("/b")));
  ASSERT_TRUE(scanner.addScanFileTask(file("/c")));
  // The queue is full; a retry from the scanner's side must neither block nor queue behind.
  ASSERT_TRUE(scanner.retryScanFileTask(file("/a")));
  // /b and /c fill the bound of 2, and the retried file goes over it, giving 3.
  EXPECT_EQ(scanner.pendingFileCount(), 3u);
  engine->gate.open();
  engine->waitFinished(4);
  // The first /a is the scan that was held at the gate, the second is the retry, which overtook /b
  // and /c.
  EXPECT_EQ(engine->finished(), (std::vector<std::string>{"/a", "/a", "/b", "/c"}));
  scanner.stop();
  EXPECT_FALSE(scanner.retryScanFileTask(file("/late")));
}

TEST_F(FileScannerTest, AFullQueueHoldsTheCallerUntilItHasDrainedToHalf) {
  ASSERT_TRUE(scanner.initialize(kEngineIdSorv, false));
  scanner.setMaxPendingFiles(4);
  std::atomic<bool> added{false};
  // Whether the caller had gone on when the engine began each file: taking one file leaves three
  // waiting, which is still above half of the bound.
  std::mutex seenMutex;
  std::vector<std::pair<std::string, bool>> seen;
  engine->onScan = [&](const ScanningFile& f) {
    std::lock_guard lock(seenMutex);
    // Recorded before the engine reaches its gate, so the entry for /f0 is made while the gate is
    // still closed.
    seen.emplace_back(f.filePath(), added.load());
  };
  engine->gate.close();
  ASSERT_TRUE(scanner.addScanFileTask(file("/f0")));
  engine->waitStarted(1);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(scanner.addScanFileTask(file("/f" + std::to_string(i))));
  EXPECT_EQ(scanner.pendingFileCount(), 4u);
  std::thread adder([&] {
    EXPECT_TRUE(scanner.addScanFileTask(file("/f5")));
    added = true;
  });
  // Holds whether the thread is already blocked in the call or has not reached it yet, so no delay
  // is needed here.
  EXPECT_FALSE(added);
  EXPECT_EQ(scanner.pendingFileCount(), 4u);
  engine->gate.open();
  adder.join();
  engine->waitFinished(6);
  // Cleared only after the sixth file has finished, when no scan can still be calling it.
  engine->onScan = nullptr;
  EXPECT_EQ(engine->finished(), (std::vector<std::string>{"/f0", "/f1", "/f2", "/f3", "/f4", "/f5"}));
  {
    std::lock_guard lock(seenMutex);
    ASSERT_GE(seen.size(), 2u);
    // Half of the bound of 4 is 2. Taking /f1 leaves three waiting, so the caller must still be
    // held; taking /f2 leaves two and lets it go. Later entries depend on thread timing and are
    // not checked.
    EXPECT_EQ(seen[1], std::make_pair(std::string("/f1"), false));
  }

  // A caller held by a full queue is let go (refused) by stop().
  scanner.setMaxPendingFiles(1);
  engine->gate.close();
  ASSERT_TRUE(scanner.addScanFileTask(file("/g0")));
  // The engine's counts run on from the first part: six files before, so /g0 is the seventh to
  // start.
  engine->waitStarted(7);
  ASSERT_TRUE(scanner.addScanFileTask(file("/g1")));
  std::atomic<int> refused{0};
  // The outcome does not depend on which thread is faster: /g2 is refused either while waiting for
  // room or because the scanner has already stopped.
  std::thread blocked([&] {
    if (!scanner.addScanFileTask(file("/g2"))) ++refused;
  });
  std::thread stopper([&] { scanner.stop(); });
  while (scanner.state() != FileScanner::kStopped) std::this_thread::yield();
  // Joined before the gate opens, which shows that the held caller is released without waiting for
  // the file in the engine.
  blocked.join();
  EXPECT_EQ(refused, 1);
  engine->gate.open();
  stopper.join();
  // /f0 to /f5 and /g0 make seven; /g1 was dropped from the queue and /g2 never entered it.
  EXPECT_EQ(engine->finishedCount(), 7u);
}

TEST_F(FileScannerTest, SuspendResumeAndReload) {
  ASSERT_TRUE(scanner.initialize(kEngineIdSorv, false));
  // Discards the events of initialize, so that the comparison below starts from the suspension.
  delegate->take();
  EXPECT_TRUE(scanner.suspend());
  EXPECT_EQ(scanner.state(), FileScanner::kSuspended);
  ASSERT_TRUE(scanner.addScanFileTask(file("/held")));
  // A file that only waits counts as scanning too, although nothing reaches the engine while
  // suspended.
  EXPECT_TRUE(scanner.isScanning());
  EXPECT_EQ(engine->finishedCount(), 0u);
  EXPECT_TRUE(scanner.resume());
  engine->waitFinished(1);
  EXPECT_EQ(scanner.state(), FileScanner::kRunning);
  auto events = delegate->take();
  // Sorted because the start of the held file and the report of the resumption may come in either
  // order.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"begin /held", "scannerResumed", "scannerSuspended"}));

  EXPECT_TRUE(scanner.reload());
  engine->reloadOk = false;
  EXPECT_FALSE(scanner.reload());
  EXPECT_EQ(scanner.state(), FileScanner::kSuspended);  // a failed reload leaves it suspended
  events = delegate->take();
  // The first four events are the successful reload, which suspends, reloads the engine and
  // resumes. The last two belong to the failed one, which ends after suspending.
  EXPECT_EQ(events, (std::vector<std::string>{"begineReloadScanner", "scannerSuspended", "scannerResumed",
                                              "scannerReloaded", "begineReloadScanner", "scannerSuspended"}));
  scanner.uninitialize();
  EXPECT_EQ(scanner.engineID(), 0);
  EXPECT_EQ(scanner.engine(), nullptr);
}

// The waiting files are scanned one after another by one operation; a suspension that comes while a
// file is in the engine still holds every later file until resume().
TEST_F(FileScannerTest, SuspendingWhileAFileIsScannedHoldsTheRest) {
  ASSERT_TRUE(scanner.initialize(kEngineIdSorv, false));
  std::atomic<bool> startedWhileSuspended{false};
  engine->onScan = [&](const ScanningFile& f) {
    if (f.filePath() == "/f0") {
      // Called from within the scan of /f0, so suspend() must return without waiting for that file
      // to finish.
      EXPECT_TRUE(scanner.suspend());
    } else if (scanner.state() == FileScanner::kSuspended) {
      startedWhileSuspended = true;
    }
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(scanner.addScanFileTask(file("/f" + std::to_string(i))));
  engine->waitFinished(1);
  // /f0 is done, and the two files held back keep the scanner counted as scanning.
  EXPECT_TRUE(scanner.isScanning());
  EXPECT_TRUE(scanner.resume());
  engine->waitFinished(3);
  EXPECT_FALSE(startedWhileSuspended);
  EXPECT_EQ(engine->finished(), (std::vector<std::string>{"/f0", "/f1", "/f2"}));
  while (scanner.isScanning()) std::this_thread::yield();
  EXPECT_EQ(scanner.pendingFileCount(), 0u);
}

TEST(ScannerInfo, ChainRule) {
  auto a = std::make_shared<FileScanner>([](int64_t id) -> EngineRef { return std::make_shared<FakeEngine>(id); });
  auto b = std::make_shared<FileScanner>([](int64_t id) -> EngineRef { return std::make_shared<FakeEngine>(id); });
  ASSERT_TRUE(a->initialize(kEngineIdSorv, false));
  ASSERT_TRUE(b->initialize(kEngineIdBlackWhiteList, false));
  std::vector<ScannerInfo> chain{{a, kEngineMaliciousMask}, {b, kEngineMaliciousMask}};
  std::vector<ScannerInfo> single{{a, kEngineMaliciousMask}};
  // Has the same engine id as a's engine but is a different object, so the lookup has to go by the
  // engine itself and not by its id.
  FakeEngine stranger;
  struct Case {
    const char* name;
    const std::vector<ScannerInfo>* chain;
    const EngineBase* engine;
    unsigned verdict;
    // The scanner expected to get the file next, or null where the chain ends.
    std::shared_ptr<FileScanner> next;
  } cases[] = {
      {"malicious 32 ends", &chain, a->engine().get(), 32, nullptr},
      {"malicious 64 ends", &chain, a->engine().get(), 64, nullptr},
      {"no verdict goes on", &chain, a->engine().get(), 4, b},
      {"error goes on", &chain, a->engine().get(), 2, b},
      {"last entry has no next", &chain, b->engine().get(), 4, nullptr},
      {"unknown engine", &chain, &stranger, 4, nullptr},
      {"the daemon's single entry", &single, a->engine().get(), 4, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScannerInfo::getNextScannerAfterEngine(*c.chain, c.engine, c.verdict), c.next) << c.name;
  }
}

}  // namespace
