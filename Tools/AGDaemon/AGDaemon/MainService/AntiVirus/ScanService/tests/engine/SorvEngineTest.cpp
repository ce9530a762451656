#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/BlackWhiteListEngine.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/LocalEngine/SorvEngine.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "platform/log/Log.h"
#include "platform/proc/ProcFs.h"
#include "platform/root/Root.h"

namespace {

using namespace scantest;

class SorvEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eicar = dir.file("eicar.com", standardTestString() + "\n");
    marker = dir.file("marker.txt", hashMarkerContent());
    clean = dir.file("clean.txt", "nothing to see here\n");
  }

  // Every engine's temporary folder is gone once the engine has ended.
  void TearDown() override {
    EXPECT_TRUE(platform::testing::eventually([&] { return engineFolders().empty(); })) << engineFolders().size();
  }

  std::shared_ptr<SorvEngine> makeEngine() {
    SorvEngine::Options o;
    o.executableLocator = [] { return std::optional<std::string>(SORV_EXECUTABLE); };
    auto engine = std::make_shared<SorvEngine>(o);
    engine->setDelegate(delegate);
    return engine;
  }
  FileReport scan(SorvEngine& engine, const std::string& path) {
    engine.scanFile(std::make_shared<ScanningFile>(path));
    return delegate->last();
  }

  // The folder the engines' temporary folders go in, under the test's root.
  std::string tempRoot() const { return platform::root::path(kAGSorvTempDirPath); }
  std::vector<std::string> engineFolders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tempRoot(), ec)) names.push_back(e.path().filename());
    return names;
  }

  // The test's own root: the engines' temporary folders are made under it.
  TempDir rootDir;
  platform::root::ScopedRoot root{rootDir.path()};
  TempDir dir;
  std::string eicar, marker, clean;
  std::shared_ptr<RecordingEngineDelegate> delegate = std::make_shared<RecordingEngineDelegate>();
};

// The TMPDIR a child started with ("" when none).
std::string tmpdirOf(pid_t pid) {
  auto env = platform::proc::ProcFs().environment(pid);
  EXPECT_TRUE(env.ok());
  if (!env.ok()) return {};
  for (const auto& e : *env) {
    if (e.rfind("TMPDIR=", 0) == 0) return e.substr(7);
  }
  return {};
}

// Whether a regular file lies somewhere below folder (which may change meanwhile).
bool holdsAFile(const std::string& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// An archive that keeps the engine busy after it has begun to extract it: 64 MiB of zeros, gzipped.
std::string writeLargeArchive(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "wb1");
  if (!gz) {
    ADD_FAILURE() << "gzopen " << path;
    return path;
  }
  const std::string chunk(1 << 20, '\0');
  for (int i = 0; i < 64; ++i) EXPECT_EQ(gzwrite(gz, chunk.data(), unsigned(chunk.size())), int(chunk.size()));
  EXPECT_EQ(gzclose(gz), Z_OK);
  return path;
}

// Puts what an archive could make an engine leave into folder: nested folders and files, and links
// out of it to outside (a folder whose contents must survive every removal).
void fillLikeAnArchive(const std::string& folder, const std::string& outside) {
  namespace stdfs = std::filesystem;
  stdfs::create_directories(folder + "/nested/deeper");
  platform::testing::writeFile(folder + "/nested/deeper/part.tmp", "part of a user's file");
  stdfs::create_directory_symlink(outside, folder + "/to-outside");
  stdfs::create_directory_symlink("../../../../../..", folder + "/nested/up");
  stdfs::create_symlink(outside + "/precious", folder + "/nested/deeper/to-precious");
}

TEST_F(SorvEngineTest, OneChildJudgesEveryFile) {
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  EXPECT_EQ(delegate->lifecycle(), (std::vector<std::string>{"begineInitializeEngine", "EngineInitialized"}));

  FileReport r = scan(*engine, eicar);
  EXPECT_EQ(r.verdict, 32u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "virus"}));
  ASSERT_TRUE(r.virus);
  EXPECT_EQ(r.virus->virusName.rfind("Aegiron.Test.StandardTestString", 0), 0u) << r.virus->virusName;
  EXPECT_NE(r.virus->virusId, 0u);
  EXPECT_EQ(r.virus->virusType, 0u);
  EXPECT_EQ(r.virus->detectEngine, 2);

  r = scan(*engine, marker);
  EXPECT_EQ(r.verdict, 32u);
  ASSERT_TRUE(r.virus);
  EXPECT_EQ(r.virus->virusName.rfind("Aegiron.Test.HashMarker", 0), 0u) << r.virus->virusName;

  r = scan(*engine, clean);
  EXPECT_EQ(r.verdict, 4u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"begin"}));
  EXPECT_FALSE(r.virus);

  EXPECT_EQ(engine->launchCount(), 1u);
  engine->uninitialize();
  EXPECT_EQ(delegate->lifecycle().back(), "EngineUninitialized");
  // After uninitialize nothing is restarted behind the owner's back.
  r = scan(*engine, eicar);
  EXPECT_EQ(r.verdict, 2u);
  EXPECT_EQ(engine->launchCount(), 1u);
}

// Large files are judged whole: the test string at the start of a sparse file of 100 MiB, one byte
// more is found. A file beyond what the engine can scan is not judged (2, with no
// error object: not the engine's failure), never clean (4).
TEST_F(SorvEngineTest, LargeFilesAreJudgedAndNoneIsPassedOverAsClean) {
  struct Case {
    const char* name;
    off_t size;
    unsigned verdict;
  } cases[] = {
      {"exactly 100 MiB", off_t(100) << 20, 32u},
      {"one byte more", (off_t(100) << 20) + 1, 32u},
      {"beyond 2 GiB - 1", off_t(2) << 30, 2u},
  };
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  for (const auto& c : cases) {
    std::string path = dir.file(c.name, standardTestString());
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);  // sparse: costs no disk
    FileReport r = scan(*engine, path);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    if (c.verdict == 2u) {
      EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "error"})) << c.name;
    }
  }
  // A file removed since it was found leaves nothing to judge.
  std::string gone = dir.file("gone", "x");
  ::unlink(gone.c_str());
  EXPECT_EQ(scan(*engine, gone).verdict, 4u);
  EXPECT_EQ(engine->launchCount(), 1u) << "an answer that says so is no failure of the engine";
  engine->uninitialize();
}

TEST_F(SorvEngineTest, FilesWithLongPathsAreJudged) {
  // Paths of about 1000, 2000 and close to 4000 bytes: the engine echoes each in its answer.
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  std::string rel;
  for (size_t target : {size_t(1000), size_t(2000), size_t(3900)}) {
    while (dir.path().size() + rel.size() < target) rel += std::string(200, 'd') + "/";
    SCOPED_TRACE(target);
    std::string detected = dir.file(rel + "eicar.com", standardTestString() + "\n");
    std::string harmless = dir.file(rel + "clean.txt", "nothing\n");
    FileReport r = scan(*engine, detected);
    EXPECT_EQ(r.verdict, 32u);
    EXPECT_TRUE(r.virus);
    EXPECT_EQ(scan(*engine, harmless).verdict, 4u);
  }
  EXPECT_EQ(engine->launchCount(), 1u);
}

// Each test switch of the stand-in, with the verdicts the daemon must give for a detected and a
// clean file, and how many children it took to judge them and one more file.
struct SwitchCase {
  const char* name;
  std::string env;
  std::string value;
  unsigned eicarVerdict;
  unsigned cleanVerdict;
  uint64_t launches;
  bool silentOnClean = false;  // wait only briefly for the clean file's answer
};

TEST_F(SorvEngineTest, TestSwitchesGiveTheRightVerdicts) {
  const SwitchCase cases[] = {
      {"crlf", "SORV_CRLF", "1", 32, 4, 1},
      {"split writes", "SORV_SPLIT", "32", 32, 4, 1},
      {"extra lines and a stale block", "SORV_EXTRA_LINES", "1", 32, 4, 1},
      // A name of 50 bytes or more is still a detection (kept shortened).
      {"long name", "SORV_NAME_PAD", "80", 32, 4, 1},
      // A line longer than the reader holds cuts the answer short: the detection is taken from the
      // name line before it, the clean file is an error, not clean; each time the rest of the
      // answer is still in the pipe, so the next file goes to a fresh child.
      {"over-long line", "SORV_LONG_LINE", "6000", 32, 2, 3},
      // A line of 1500 bytes (a long path's length) is read like any other.
      {"long line", "SORV_LONG_LINE", "1500", 32, 4, 1},
      // The engine never answers for the clean file: a time-out, not clean; a fresh child next.
      {"no answer", "SORV_NO_ANSWER", "clean", 32, 128, 2, true},
      // The engine dies on the clean file: an error, not clean; a fresh child next.
      {"crash", "SORV_CRASH_ON", "clean", 32, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env, c.value);
    auto engine = makeEngine();
    ASSERT_TRUE(engine->initialize(false));
    FileReport r = scan(*engine, eicar);
    EXPECT_EQ(r.verdict, c.eicarVerdict);
    ASSERT_TRUE(r.virus);
    EXPECT_LT(r.virus->virusName.size(), 50u);
    EXPECT_EQ(r.virus->virusName.rfind("Aegiron.Test.StandardTestString", 0), 0u);

    if (c.silentOnClean) engine->setReadTimeout(std::chrono::milliseconds(100));
    r = scan(*engine, clean);
    engine->setReadTimeout(std::chrono::seconds(30));
    EXPECT_EQ(r.verdict, c.cleanVerdict);
    // An engine that failed says so with an error of its own (a time-out too), so that its owner
    // can tell a broken engine from a file it could not take.
    if (c.cleanVerdict == 2 || c.cleanVerdict == 128) {
      EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "error(object)"}));
    }
    // Whatever happened to the clean file, the next file is judged right.
    r = scan(*engine, marker);
    EXPECT_EQ(r.verdict, 32u);
    EXPECT_EQ(engine->launchCount(), c.launches);
    engine->uninitialize();
  }
}

TEST_F(SorvEngineTest, AChildThatDiedIsRestartedBeforeTheNextFile) {
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  EXPECT_EQ(scan(*engine, clean).verdict, 4u);
  pid_t pid = engine->processId();
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, -1), 1);  // the child has ended
  close(pidfd);

  platform::log::Capture log;
  FileReport r = scan(*engine, eicar);
  EXPECT_EQ(r.verdict, 32u);
  EXPECT_EQ(engine->launchCount(), 2u);
  EXPECT_NE(engine->processId(), pid);
  EXPECT_TRUE(log.contains("restarting"));
}

// What the engine needs removed while it runs: its temporary folder, and with it its own copy. The
// file in progress is an engine failure (2 with an error object), never clean; what went is made
// again before the restart (one line says so), and the next file is judged.
TEST_F(SorvEngineTest, AnEngineThatLostWhatItNeedsFailsTheFileAndIsRestoredAndRestarted) {
  namespace stdfs = std::filesystem;
  for (bool copyToo : {false, true}) {
    SCOPED_TRACE(copyToo ? "the temporary folder and the engine copy" : "the temporary folder");
    TempDir place;
    const std::string copy = place.path() + "/sorv";
    auto restore = [&] {
      std::error_code ec;
      if (!stdfs::exists(copy)) stdfs::copy(stdfs::path(SORV_EXECUTABLE).parent_path(), copy, stdfs::copy_options::recursive, ec);
      return !ec;
    };
    ASSERT_TRUE(restore());
    int restores = 0;
    SorvEngine::Options o;
    o.executableLocator = [&] { return stdfs::exists(copy + "/Sorv") ? std::optional<std::string>(copy + "/Sorv") : std::nullopt; };
    o.restoreFiles = [&] {
      ++restores;
      return restore();
    };
    SorvEngine engine(o);
    engine.setDelegate(delegate);
    ASSERT_TRUE(engine.initialize(false));
    EXPECT_EQ(scan(engine, eicar).verdict, 32u);

    stdfs::rename(tempRoot(), place.path() + "/removed");
    stdfs::remove_all(place.path() + "/removed");
    if (copyToo) stdfs::remove_all(copy);
    platform::log::Capture log;
    FileReport r = scan(engine, eicar);
    EXPECT_EQ(r.verdict, 2u);
    EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "error(object)"}));
    r = scan(engine, eicar);
    EXPECT_EQ(r.verdict, 32u);
    EXPECT_EQ(scan(engine, clean).verdict, 4u);
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(engine.launchCount(), 2u);
    EXPECT_TRUE(log.contains("sorv could not do its work: what it needs was made again, restarting it"));
    engine.uninitialize();
  }
}

TEST_F(SorvEngineTest, FilesWhoseNamesHoldLineEndsAreJudgedAndInjectNothing) {
  // The engine is asked through a link in a private folder of the temporary folder.
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  const std::string marked = standardTestString() + "\n";
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    unsigned verdict;
  } cases[] = {
      {"a marked file with a line feed", "new\nline.com", marked, 32},
      {"a marked file with a carriage return", "carriage\rreturn.com", marked, 32},
      {"a marked file with a line end last", "last.com\r\n", marked, 32},
      // Sent as it is, the path would make the engine judge the marked file named after the line end.
      {"a clean file named as a marked file's path after a line feed", "clean.txt\n" + eicar, "nothing\n", 4},
      {"a clean file named as a marked file's path after a carriage return", "clean.txt\r" + eicar, "nothing\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileReport r = scan(*engine, dir.file(c.name, c.content));
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.events, (c.verdict == 32 ? std::vector<std::string>{"begin", "virus"} : std::vector<std::string>{"begin"}));
  }
  // A NUL names no file.
  FileReport r = scan(*engine, clean + std::string(1, '\0') + eicar);
  EXPECT_EQ(r.verdict, 2u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "error"}));
  // The exchange is still in step, and no link is left.
  EXPECT_EQ(scan(*engine, clean).verdict, 4u);
  EXPECT_EQ(scan(*engine, eicar).verdict, 32u);
  EXPECT_EQ(engine->launchCount(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(SorvEngineTest, NullFileAndMissingEngine) {
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  engine->scanFile(nullptr);
  FileReport r = delegate->last();
  EXPECT_EQ(r.verdict, 2u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"error"}));
  engine->uninitialize();

  platform::log::Capture log;
  for (std::optional<std::string> where : {std::optional<std::string>(), std::optional<std::string>(dir.path() + "/nope")}) {
    auto d = std::make_shared<RecordingEngineDelegate>();
    SorvEngine::Options o;
    o.executableLocator = [where] { return where; };
    SorvEngine missing(o);
    missing.setDelegate(d);
    EXPECT_FALSE(missing.initialize(false));
    EXPECT_EQ(d->lifecycle(), (std::vector<std::string>{"begineInitializeEngine"}));
  }
  EXPECT_TRUE(log.contains("获取最新版本sorv路径失败，无法启动sorv进程"));
  EXPECT_TRUE(log.contains("启动sorv进程失败"));
}

// The next file's request goes out early; the exchange stays in step whether or not that file
// comes next, and when the child dies with an early request in its pipe.
TEST_F(SorvEngineTest, RequestsSentAheadKeepTheExchangeInStep) {
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  auto next = [&](const std::string& p) { engine->setNextFileHint(std::make_shared<ScanningFile>(p)); };

  next(eicar);
  EXPECT_EQ(scan(*engine, clean).verdict, 4u);
  next(marker);
  EXPECT_EQ(scan(*engine, eicar).verdict, 32u);   // asked early
  next(eicar);
  EXPECT_EQ(scan(*engine, marker).verdict, 32u);  // asked early
  EXPECT_EQ(delegate->last().virus->virusName.rfind("Aegiron.Test.HashMarker", 0), 0u);
  // The hinted eicar does not come: its answer is read and dropped before clean's.
  EXPECT_EQ(scan(*engine, clean).verdict, 4u);
  EXPECT_EQ(scan(*engine, eicar).verdict, 32u);
  EXPECT_EQ(engine->launchCount(), 1u);
  engine->uninitialize();

  ScopedEnv crash("SORV_CRASH_ON", "clean");
  ASSERT_TRUE(engine->initialize(false));
  next(eicar);
  EXPECT_EQ(scan(*engine, clean).verdict, 2u);   // died with eicar's request unread
  EXPECT_EQ(scan(*engine, eicar).verdict, 32u);  // asked again of the fresh child
  EXPECT_EQ(engine->launchCount(), 3u);
}

// Scans the files in order the way the scanner does: each file comes with the files behind it as
// hints, so up to SorvEngine::kMaxInFlight requests are in flight. Before each file, before(i) may
// change the engine's settings.
std::vector<unsigned> scanWithWindow(SorvEngine& engine, RecordingEngineDelegate& delegate,
                                     const std::vector<std::string>& paths,
                                     const std::function<void(size_t)>& before = {}) {
  std::vector<ScanningFileRef> files;
  for (const auto& p : paths) files.push_back(std::make_shared<ScanningFile>(p));
  std::vector<unsigned> verdicts;
  for (size_t i = 0; i < files.size(); ++i) {
    if (before) before(i);
    const size_t ahead = std::min(files.size() - i - 1, EngineBase::kMaxNextFileHints);
    engine.setNextFileHints(files.data() + i + 1, ahead);
    engine.scanFile(files[i]);
    verdicts.push_back(delegate.last().verdict);
  }
  return verdicts;
}

// Several requests in flight: every file still gets its own verdict, in order, also when the child
// dies or stays silent in the middle of the window with later requests unanswered in its pipe.
TEST_F(SorvEngineTest, AWindowOfRequestsKeepsEveryVerdictInItsPlace) {
  std::vector<std::string> cleans;
  for (int i = 0; i < 12; ++i) cleans.push_back(dir.file("c" + std::to_string(i) + ".txt", "clean file\n"));
  const std::string boom = dir.file("boom.txt", "clean file\n");
  const std::string quiet = dir.file("quiet.txt", "clean file\n");
  {
    // Longer than the window, detections in and after it.
    auto engine = makeEngine();
    ASSERT_TRUE(engine->initialize(false));
    std::vector<std::string> paths{eicar};
    paths.insert(paths.end(), cleans.begin(), cleans.end());
    paths.insert(paths.begin() + 9, marker);
    std::vector<unsigned> want(paths.size(), 4u);
    want[0] = want[9] = 32u;
    EXPECT_EQ(scanWithWindow(*engine, *delegate, paths), want);
    EXPECT_EQ(engine->launchCount(), 1u);
  }
  {
    // The child dies on boom while the requests behind it are in flight: boom is an error, the
    // files behind it are asked again of a fresh child. (Whether the files before boom were
    // answered before the child was found dead decides whether one more restart happens.)
    ScopedEnv crash("SORV_CRASH_ON", "boom");
    auto engine = makeEngine();
    ASSERT_TRUE(engine->initialize(false));
    const std::vector<std::string> paths{cleans[0], eicar, cleans[1], boom, cleans[2], marker, cleans[3]};
    EXPECT_EQ(scanWithWindow(*engine, *delegate, paths), (std::vector<unsigned>{4, 32, 4, 2, 4, 32, 4}));
    EXPECT_GE(engine->launchCount(), 2u);
    EXPECT_LE(engine->launchCount(), 3u);
  }
  {
    // No answer for quiet: its wait skips the answers of the files behind it and times out (128,
    // not the verdict of another file); those files are asked again of a fresh child.
    ScopedEnv silent("SORV_NO_ANSWER", "quiet");
    auto engine = makeEngine();
    ASSERT_TRUE(engine->initialize(false));
    const std::vector<std::string> paths{cleans[0], quiet, eicar, cleans[1], marker};
    auto timeouts = [&](size_t i) {
      engine->setReadTimeout(i == 1 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(30000));
    };
    EXPECT_EQ(scanWithWindow(*engine, *delegate, paths, timeouts), (std::vector<unsigned>{4, 128, 32, 4, 32}));
    EXPECT_EQ(engine->launchCount(), 2u);
  }
}

// The child dies on boom after answering the files before it, and has ended before each of them
// is read: their answers are taken from the pipe, and only boom, which it left unanswered, is asked
// again of a fresh child (which dies on it too) rather than every file once per restart.
TEST_F(SorvEngineTest, AnEndedChildsAnswersAreReadBeforeItIsRestarted) {
  std::vector<std::string> cleans;
  for (int i = 0; i < 3; ++i) cleans.push_back(dir.file("c" + std::to_string(i) + ".txt", "clean file\n"));
  const std::string boom = dir.file("boom.txt", "clean file\n");
  ScopedEnv crash("SORV_CRASH_ON", "boom");
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  const std::vector<std::string> paths{cleans[0], eicar, cleans[1], boom, cleans[2]};
  auto ended = [&](size_t i) {
    if (i == 0 || i > 3) return;
    // The engine's temporary folder goes once the reaper has seen the child end.
    EXPECT_TRUE(platform::testing::eventually([&] { return engineFolders().empty(); })) << paths[i];
  };
  EXPECT_EQ(scanWithWindow(*engine, *delegate, paths, ended), (std::vector<unsigned>{4, 32, 4, 2, 4}));
  EXPECT_EQ(engine->launchCount(), 3u);
}

// A path that contains another one in flight (here only when the case is ignored, as the answer
// parser does) is not sent ahead: the silent X must time out rather than take x.bak's answer.
TEST_F(SorvEngineTest, PathsContainingEachOtherAreNotInFlightTogether) {
  const std::string upper = dir.file("X", "clean file\n");
  const std::string longer = dir.file("x.bak", standardTestString() + "\n");
  ScopedEnv silent("SORV_NO_ANSWER", "/X");
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  const std::vector<std::string> paths{clean, upper, longer, eicar};
  auto timeouts = [&](size_t i) {
    engine->setReadTimeout(i == 1 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(30000));
  };
  EXPECT_EQ(scanWithWindow(*engine, *delegate, paths, timeouts), (std::vector<unsigned>{4, 128, 32, 32}));
  EXPECT_EQ(engine->launchCount(), 2u);
}

TEST_F(SorvEngineTest, ReloadStartsAFreshChild) {
  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  pid_t first = engine->processId();
  ASSERT_TRUE(engine->reload());
  EXPECT_NE(engine->processId(), first);
  EXPECT_EQ(delegate->lifecycle(),
            (std::vector<std::string>{"begineInitializeEngine", "EngineInitialized", "beingUninitializeEngine",
                                      "EngineUninitialized", "begineInitializeEngine", "EngineInitialized"}));
  EXPECT_EQ(scan(*engine, eicar).verdict, 32u);
}

// However an engine process ends in the middle of an archive, its temporary folder goes once the
// process has ended: the engine's partial extraction, and what the archive could have put there
// (nested folders, links out of it), without following a link. A child started after it gets a
// fresh folder.
TEST_F(SorvEngineTest, AnEngineEndedInTheMiddleOfAnArchiveLeavesNothingBehind) {
  const std::string archive = writeLargeArchive(dir.path() + "/zeros.gz");
  TempDir outside;
  outside.file("precious", "keep me");
  outside.file("deep/more", "keep me too");
  struct Case {
    const char* how;
    std::function<void(std::shared_ptr<SorvEngine>&)> end;
    bool restarted;
  } cases[] = {
      // The daemon's own end of a stuck engine: the next file restarts the child.
      {"a restart after the time-out", [&](auto& e) { EXPECT_EQ(scan(*e, clean).verdict, 4u); }, true},
      {"a reload", [](auto& e) { ASSERT_TRUE(e->reload()); }, true},
      {"uninitialize", [](auto& e) { e->uninitialize(); }, false},
      {"the engine's destruction", [](auto& e) { e.reset(); }, false},
      // The supervisor stopping the daemon's job ends the engine too (SIGTERM to the group).
      {"a SIGTERM from outside", [](auto& e) { ASSERT_EQ(::kill(e->processId(), SIGTERM), 0); }, false},
      {"a SIGKILL from outside", [](auto& e) { ASSERT_EQ(::kill(e->processId(), SIGKILL), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto engine = makeEngine();
    ASSERT_TRUE(engine->initialize(false));
    const pid_t first = engine->processId();
    const std::string folder = tmpdirOf(first);
    ASSERT_EQ(folder.rfind(tempRoot() + "/", 0), 0u) << folder;
    struct stat st {};
    ASSERT_EQ(::stat(tempRoot().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // The engine is still extracting when the daemon stops waiting for it.
    engine->setReadTimeout(std::chrono::milliseconds(100));
    EXPECT_EQ(scan(*engine, archive).verdict, 128u);
    engine->setReadTimeout(std::chrono::seconds(30));
    ASSERT_TRUE(platform::testing::eventually([&] { return holdsAFile(folder); }));
    fillLikeAnArchive(folder, outside.path());

    c.end(engine);
    EXPECT_TRUE(platform::testing::eventually([&] { return !std::filesystem::exists(folder); }));
    EXPECT_EQ(platform::testing::readFile(outside / "precious"), "keep me");
    EXPECT_EQ(platform::testing::readFile(outside / "deep/more"), "keep me too");
    if (c.restarted) {
      ASSERT_NE(engine->processId(), first);
      const std::string fresh = tmpdirOf(engine->processId());
      EXPECT_NE(fresh, folder);
      EXPECT_EQ(fresh.rfind(tempRoot() + "/", 0), 0u) << fresh;
      EXPECT_TRUE(std::filesystem::is_empty(fresh));
      EXPECT_EQ(scan(*engine, eicar).verdict, 32u);
    }
  }
}

// A daemon that was killed left its engines' folders: the first engine of the next daemon removes
// them (links inside are removed, not followed). Engines started after it leave the folders of the
// running ones alone.
TEST_F(SorvEngineTest, TheFirstEngineRemovesWhatAKilledDaemonsEnginesLeftAndNoLiveFolder) {
  TempDir outside;
  outside.file("precious", "keep me");
  outside.file("deep/more", "keep me too");
  const std::string left = tempRoot();
  fillLikeAnArchive(left + "/engine-a1b2c3", outside.path());
  platform::testing::writeFile(left + "/engine-d4e5f6/20261217_214212-scantemp.92157d7bc2/part.tmp", "x");
  platform::testing::writeFile(left + "/stray", "x");
  std::filesystem::create_directory_symlink(outside.path(), left + "/to-outside");
  ASSERT_EQ(engineFolders().size(), 4u);

  auto engine = makeEngine();
  ASSERT_TRUE(engine->initialize(false));
  const std::string first = tmpdirOf(engine->processId());
  EXPECT_EQ(engineFolders(), std::vector<std::string>{std::filesystem::path(first).filename()});
  EXPECT_EQ(platform::testing::readFile(outside / "precious"), "keep me");
  EXPECT_EQ(platform::testing::readFile(outside / "deep/more"), "keep me too");

  // What a running engine has in its folder survives the start of another and its restart.
  platform::testing::writeFile(first + "/in-use", "x");
  auto second = makeEngine();
  ASSERT_TRUE(second->initialize(false));
  const std::string other = tmpdirOf(second->processId());
  EXPECT_NE(other, first);
  EXPECT_TRUE(std::filesystem::exists(first + "/in-use"));
  platform::testing::writeFile(other + "/in-use", "x");
  ASSERT_TRUE(engine->reload());
  EXPECT_TRUE(platform::testing::eventually([&] { return !std::filesystem::exists(first); }));
  EXPECT_TRUE(std::filesystem::exists(other + "/in-use"));
  EXPECT_EQ(engineFolders().size(), 2u);
  EXPECT_EQ(scan(*engine, eicar).verdict, 32u);
  EXPECT_EQ(scan(*second, eicar).verdict, 32u);
}

// When the engine's folder cannot be had, the engine still starts, with the system's temporary
// folder as before, and one line says why.
TEST_F(SorvEngineTest, WithoutAFolderOfItsOwnTheEngineUsesTheSystemsAndSaysSo) {
  TempDir system;
  ScopedEnv tmpdir("TMPDIR", system.path());
  TempDir outside;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> inTheWay;
  } cases[] = {
      {"a file in its place", [](const std::string& p) { platform::testing::writeFile(p, "x"); }},
      {"a link in its place", [&](const std::string& p) { std::filesystem::create_directory_symlink(outside.path(), p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir otherRoot;
    platform::root::ScopedRoot scoped(otherRoot.path());
    std::filesystem::create_directories(std::filesystem::path(tempRoot()).parent_path());
    c.inTheWay(tempRoot());
    platform::log::Capture log;
    auto engine = makeEngine();
    ASSERT_TRUE(engine->initialize(false));
    EXPECT_EQ(tmpdirOf(engine->processId()), system.path());
    EXPECT_EQ(scan(*engine, eicar).verdict, 32u);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("sorv uses the system's temporary folder") != std::string::npos; }),
              1);
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
}

// Two paths are never in flight together when an answer naming one could be taken for the other:
// the same as the answer reader's case-insensitive search, either way round.
TEST(SorvEnginePaths, PathsThatContainEachOtherAreConfusable) {
  struct Case {
    const char* a;
    const char* b;
    bool confusable;
  } cases[] = {
      {"/d/s1/f003.txt", "/d/s1/f004.txt", false},  // siblings of one length
      {"/d/s1/f003.txt", "/d/s1/F003.TXT", true},   // the same but for case
      {"/d/x", "/d/x.bak", true},                   // a prefix
      {"/d/x.bak", "/d/X", true},                   // either way round
      {"/a/d/x", "/d/x", true},                     // inside, not at the start
      {"/d/x/y", "/d/y", false},
      {"/d/ab", "/d/a", true},
      {"/d/a", "/d/ba", false},
      {"/x", "/x", true},
      {"/", "/d", true},
      {"/d/e", "/", true},
      {"/z", "/y", false},
      {"/d/a b/c", "/d/a/b/c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(SorvEngine::pathsConfusable(c.a, c.b), c.confusable);
    EXPECT_EQ(SorvEngine::pathsConfusable(c.b, c.a), c.confusable);
    const bool reader = CUtilCrt::StrStrI(c.a, c.b) != nullptr || CUtilCrt::StrStrI(c.b, c.a) != nullptr;
    EXPECT_EQ(reader, c.confusable);
  }
}

TEST(SorvEngineTiming, ScansOfSixSecondsOrMoreAreTooLong) {
  EXPECT_FALSE(SorvEngine::isScanTooLong(5.9));
  EXPECT_TRUE(SorvEngine::isScanTooLong(6.0));
}

TEST(BlackWhiteListEngine, GivesNoVerdictOfItsOwn) {
  TempDir dir;
  auto delegate = std::make_shared<RecordingEngineDelegate>();
  BlackWhiteListEngine engine;
  engine.setDelegate(delegate);
  ASSERT_TRUE(engine.initialize(false));
  auto file = std::make_shared<ScanningFile>(dir.file("a.txt", "abc"));
  engine.scanFile(file);
  EXPECT_EQ(delegate->last().verdict, 4u);
  EXPECT_EQ(delegate->last().events, (std::vector<std::string>{"begin"}));
  EXPECT_EQ(file->fileCloudMd5(), "900150983cd24fb0d6963f7d28e17f72");  // MD5 of "abc"

  engine.scanFile(std::make_shared<ScanningFile>(dir.path() + "/missing"));
  EXPECT_EQ(delegate->last().verdict, 4u);
  EXPECT_EQ(delegate->last().events, (std::vector<std::string>{"begin", "error"}));
  engine.scanFile(nullptr);
  EXPECT_EQ(delegate->last().verdict, 2u);
}

TEST(ScanningFile, CloudMd5IsComputedOnceAndRetriedWhenMissing) {
  TempDir dir;
  std::string path = dir.path() + "/later.txt";
  ScanningFile file(path);
  EXPECT_FALSE(file.getCloudMd5());
  dir.file("later.txt", "abc");
  EXPECT_EQ(file.getCloudMd5().value_or(""), "900150983cd24fb0d6963f7d28e17f72");
  dir.file("later.txt", "changed");
  EXPECT_EQ(file.getCloudMd5WithInterval(0).value_or(""), "900150983cd24fb0d6963f7d28e17f72");  // kept
}

}  // namespace
