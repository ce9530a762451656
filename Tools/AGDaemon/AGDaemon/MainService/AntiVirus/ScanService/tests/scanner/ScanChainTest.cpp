// The chain as the scan task builds it: the enumerator walks a tree, the files go to a scanner with
// the system's engine 2, which the scanner finds through the engine folder under the root.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileEnumerator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/ScannerInfo.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/FileTypeUtil.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "frameworks/AGCommon/SorvLibMgr.h"
#include "platform/root/Root.h"

namespace {

using namespace scantest;
namespace stdfs = std::filesystem;

// Plays the scan task's part: files worth scanning go to the first scanner; verdicts are collected.
struct Task : FileEnumeratorDelegate, LocalEngineDelegate {
  std::vector<ScannerInfo> chain;
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, unsigned> verdicts;
  std::map<std::string, std::string> names;
  size_t handed = 0;
  bool walked = false;

  void onEnumeratedFile(const std::string& path) override {
    if (!FileTypeUtil::isNormalFileWithFilPath(path)) return;
    {
      std::lock_guard lock(m);
      ++handed;
    }
    // Called without the lock, because it may block on a full queue, and the engine's report,
    // which makes room by finishing a file, needs the same mutex.
    chain.front().scanner->addScanFileTask(std::make_shared<ScanningFile>(path));
  }
  void enumeratorFinished(FileEnumerator&) override {
    std::lock_guard lock(m);
    walked = true;
    cv.notify_all();
  }
  void engineScanFileFinished(EngineBase& engine, const ScanningFileRef& file, unsigned result,
                              const VirusInfoRef& virus) override {
    // The chain has a single entry, so no verdict leads to a further scanner. It is read here
    // without the lock and must therefore be complete before the walk starts.
    EXPECT_EQ(ScannerInfo::getNextScannerAfterEngine(chain, &engine, result), nullptr);
    std::lock_guard lock(m);
    verdicts[file->filePath()] = result;
    if (virus) names[file->filePath()] = virus->virusName;
    cv.notify_all();
  }
  void waitDone() {
    std::unique_lock lock(m);
    // The count of files handed over is final only once the walk has finished, so both conditions
    // are needed. In this test that means three verdicts, as the empty file is filtered out.
    cv.wait(lock, [&] { return walked && verdicts.size() >= handed; });
  }
};

TEST(ScanChain, EnumeratorScannerAndEngineTogether) {
  TempDir rootDir;
  // Must be in place before the engine folder is asked for, since that path is resolved under the
  // current root.
  platform::root::ScopedRoot root(rootDir.path());
  // Lay out the engine folder as the product does: the engine and its signatures.
  const stdfs::path built = stdfs::path(SORV_EXECUTABLE).parent_path();
  stdfs::create_directories(SorvLibMgr::sorvFolder());
  for (const auto& e : stdfs::directory_iterator(built)) {
    if (e.is_regular_file()) stdfs::copy_file(e.path(), stdfs::path(SorvLibMgr::sorvFolder()) / e.path().filename());
  }
  for (std::string d : {platform::root::under(rootDir.path(), "/Library"), platform::root::under(rootDir.path(), "/Library/Application Support"),
                        platform::root::under(rootDir.path(), "/Library/Application Support/Aegiron"), SorvLibMgr::sorvFolder()}) {
    // Sets the mode explicitly, because the mode of newly created folders depends on the umask of
    // the process running the test.
    chmod(d.c_str(), 0755);
  }

  TempDir tree;
  std::string eicar = tree.file("Downloads/eicar.com", standardTestString());
  std::string marker = tree.file("Documents/deep/marker.txt", hashMarkerContent());
  std::string clean = tree.file("Documents/clean.txt", "clean");
  tree.file("Documents/empty.txt", "");  // not a file to scan

  auto task = std::make_shared<Task>();
  auto scanner = std::make_shared<FileScanner>();
  // The delegate has to be set before files arrive, or their verdicts would not be collected and
  // waitDone() would not return.
  scanner->setEngineDelegate(task);
  ASSERT_TRUE(scanner->initialize(kEngineIdSorv, false));
  task->chain.push_back({scanner, kEngineMaliciousMask});

  auto enumerator = FileEnumerator::create();
  enumerator->setDelegate(task);
  enumerator->startEnumPaths({tree.path()});
  task->waitDone();

  // Comparing the whole map also shows that the empty file got no verdict at all.
  EXPECT_EQ(task->verdicts, (std::map<std::string, unsigned>{{eicar, 32}, {marker, 32}, {clean, 4}}));
  // rfind with position 0 tests only for the prefix, so whatever follows it in the name is left
  // open.
  EXPECT_EQ(task->names[eicar].rfind("Aegiron.Test.StandardTestString", 0), 0u);
  EXPECT_EQ(task->names[marker].rfind("Aegiron.Test.HashMarker", 0), 0u);
  scanner->uninitialize();
}

}  // namespace
