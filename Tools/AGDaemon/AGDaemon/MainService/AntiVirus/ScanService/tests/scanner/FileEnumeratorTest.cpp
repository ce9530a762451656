/*
 * Checks the directory walk against real trees built in temporary folders, the feeding of a
 * scanner from such a walk, and the rules for which paths count as files to scan. Walk hooks a
 * recording delegate to an enumerator, starts it and blocks until the end is reported, so a test
 * can then compare recorded files, folders and events with what it put on disk. The recordings are
 * guarded by the delegate's mutex, and its condition variable announces the events. Tests that
 * need their own callback must install it before the enumeration starts.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileEnumerator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/TrojanScan/FileScanner.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/FileTypeUtil.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/scanner/FakeEngine.h"

namespace {

using namespace scantest;
namespace stdfs = std::filesystem;

struct RecordingEnumeratorDelegate : FileEnumeratorDelegate {
  void onEnumeratedFile(const std::string& path) override {
    // The callback runs before the lock is taken, so it may block or call back into the enumerator
    // without holding up threads that wait on this delegate. The path is recorded afterwards, even
    // when the callback has asked for a stop.
    if (onFile) onFile(path);
    std::lock_guard lock(m);
    files.push_back(path);
  }
  void enumeratorStarted(FileEnumerator&) override { note("started"); }
  void enumeratorStopped(FileEnumerator&) override { note("stopped"); }
  void enumeratorFinished(FileEnumerator&) override { note("finished"); }
  void addFirstLevelFolder(const std::string& path) override {
    std::lock_guard lock(m);
    folders.push_back(path);
  }
  void addFirstLevelFolderFinished() override { note("folders finished"); }
  void note(const char* e) {
    std::lock_guard lock(m);
    events.push_back(e);
    cv.notify_all();
  }
  // Returns at once if the end was already recorded, because the predicate searches the whole
  // event list. Either ending counts, so a test must check the state or the events to tell a
  // finished walk from a stopped one.
  void waitEnd() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] {
      return std::find(events.begin(), events.end(), std::string("finished")) != events.end() ||
             std::find(events.begin(), events.end(), std::string("stopped")) != events.end();
    });
  }
  std::vector<std::string> sortedFiles() {
    std::lock_guard lock(m);
    auto f = files;
    std::sort(f.begin(), f.end());
    return f;
  }
  std::function<void(const std::string&)> onFile;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> files, folders, events;
};

// Directories directly in dir, in the order the listing gives them.
std::vector<std::string> listedDirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // is_directory follows links, so a link to a directory placed directly in dir would be listed
    // too.
    if (stdfs::is_directory(dir + "/" + n)) out.push_back(dir + "/" + n);
  }
  closedir(d);
  return out;
}

// The delegate is set before the walk starts, so no event is missed, and with start left true the
// constructor returns only after the walk has ended. Passing false gives a test time to install
// onFile; it must then call startEnumPaths and waitEnd itself, and the roots given here are not
// used.
struct Walk {
  std::shared_ptr<FileEnumerator> enumerator = FileEnumerator::create();
  std::shared_ptr<RecordingEnumeratorDelegate> delegate = std::make_shared<RecordingEnumeratorDelegate>();
  explicit Walk(std::vector<std::string> roots, bool start = true) {
    enumerator->setDelegate(delegate);
    if (start) {
      enumerator->startEnumPaths(std::move(roots));
      delegate->waitEnd();
    }
  }
};

TEST(FileEnumerator, OneRootListsItsFoldersAndReportsEveryFileBelow) {
  TempDir dir;
  std::string root = dir.path();
  std::string f = dir.file("f", "1");
  std::string deep = dir.file("A/x/y/deep.bin", "2");
  std::string hidden = dir.file("B/.hidden", "3");
  std::string inPackage = dir.file("B/Thing.app/Contents/MacOS/Thing", "4");
  stdfs::create_directory(root + "/Empty");
  // Three kinds of link: the one to a file is expected in the results under the link's own path,
  // while the one to a directory and the dangling one are counted as entries but report nothing.
  // B's files must therefore appear once, not a second time through A/link-to-dir.
  symlink(f.c_str(), (root + "/A/link-to-file").c_str());
  symlink((root + "/B").c_str(), (root + "/A/link-to-dir").c_str());
  symlink((root + "/gone").c_str(), (root + "/A/dangling").c_str());

  Walk w({root});
  // With a single root, the first-level folders are the directories inside it, in raw listing
  // order, so the expectation comes from reading the directory the same way instead of from
  // sorting. The entry for other files comes last.
  std::vector<std::string> expectedFolders = listedDirs(root);
  expectedFolders.push_back(FileEnumerator::kOtherFilesFolder);
  EXPECT_EQ(w.delegate->folders, expectedFolders);
  std::vector<std::string> expectedFiles{root + "/A/link-to-file", deep, inPackage, hidden, f};
  std::sort(expectedFiles.begin(), expectedFiles.end());
  EXPECT_EQ(w.delegate->sortedFiles(), expectedFiles);
  // Entries: f, A, A/x, A/x/y, deep.bin, 3 links, B, .hidden, Thing.app, Contents, MacOS, Thing, Empty.
  EXPECT_EQ(w.enumerator->fileTotalCount(), 15);
  EXPECT_EQ(w.enumerator->state(), FileEnumerator::kFinished);
  EXPECT_EQ(w.delegate->events, (std::vector<std::string>{"started", "folders finished", "finished"}));
}

// What the walk must report, in its order: depth first, a folder's entries in the order its
// listing gives them, links not followed; and how many entries it meets.
void referenceWalk(const std::string& dir, std::vector<std::string>& files, int64_t& entries) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // The names are collected and the directory closed before descending, so the recursion holds no
  // more than one directory open however deep the tree is.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    // Counted before the type is known, so folders, links to directories and dangling links add to
    // the total although they yield no file.
    ++entries;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      referenceWalk(path, files, entries);
    } else if (!S_ISLNK(st.st_mode)) {
      files.push_back(path);
    } else if (struct stat target {}; stat(path.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) {
      files.push_back(path);
    }
  }
}

// A tree deeper than the folders the walk keeps open at once, with files before and after each
// subfolder in the listing and links at every depth: every file in the walk's order, none twice.
TEST(FileEnumerator, ADeepTreeIsWalkedWholeInListingOrder) {
  TempDir dir;
  std::string sub = "t";
  // Each level gets three files, three links and the next subfolder, which makes seven entries,
  // four of them reportable: f0, f1, f2 and to-file. The to-dir link points back at its own
  // folder, so a walk that followed it would go round in a loop.
  for (int depth = 0; depth < 80; ++depth) {
    for (int i = 0; i < 3; ++i) dir.file(sub + "/f" + std::to_string(i), "x");
    const std::string here = dir.path() + "/" + sub;
    symlink((here + "/f0").c_str(), (here + "/to-file").c_str());
    symlink(here.c_str(), (here + "/to-dir").c_str());
    symlink((here + "/gone").c_str(), (here + "/dangling").c_str());
    sub += "/d" + std::to_string(depth);
  }
  dir.file(sub + "/last", "x");
  std::vector<std::string> expected;
  int64_t entries = 0;
  referenceWalk(dir.path() + "/t", expected, entries);
  // 80 levels with 4 reportable files each, plus the one named last, give 321. This guards the
  // reference itself, so that an empty or cut-off listing cannot match an equally wrong walk. The
  // entries come to 80 * 7 + 1 = 561.
  ASSERT_EQ(expected.size(), 80u * 4 + 1);

  Walk w({dir.path() + "/t"});
  // Compared unsorted, since the order of the reports is part of what is tested.
  EXPECT_EQ(w.delegate->files, expected);
  EXPECT_EQ(w.enumerator->fileTotalCount(), entries);
  EXPECT_EQ(w.enumerator->state(), FileEnumerator::kFinished);
}

TEST(FileEnumerator, SeveralRootsFileRootsAndMissingRoots) {
  TempDir dir;
  std::string a = dir.file("a/1", "1");
  std::string single = dir.file("single.txt", "s");
  std::string missing = dir.path() + "/missing";
  Walk w({dir.path() + "/a", single, missing});
  // With several roots the first-level folders are the roots themselves in the order given,
  // including a root that is a file and one that does not exist.
  EXPECT_EQ(w.delegate->folders,
            (std::vector<std::string>{dir.path() + "/a", single, missing, FileEnumerator::kOtherFilesFolder}));
  EXPECT_EQ(w.delegate->sortedFiles(), (std::vector<std::string>{a, single}));
  EXPECT_EQ(w.enumerator->scanFilePaths(), (std::vector<std::string>{single}));
  EXPECT_EQ(w.enumerator->fileTotalCount(), 1);  // the file root is not an entry of a directory

  // Without roots the walk must still report an end, or this constructor would never return.
  Walk none({});
  EXPECT_EQ(none.delegate->folders, (std::vector<std::string>{FileEnumerator::kOtherFilesFolder}));
  EXPECT_EQ(none.enumerator->state(), FileEnumerator::kFinished);
}

TEST(FileEnumerator, StopEndsTheWalkAsStopped) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) dir.file("d/f" + std::to_string(i), "x");
  Walk w({dir.path()}, /*start=*/false);
  std::shared_ptr<FileEnumerator> e = w.enumerator;
  // stop() is called from inside the walk's own callback, so it must not wait for the walk to end;
  // that would hang here.
  w.delegate->onFile = [e](const std::string&) { e->stop(); };
  e->startEnumPaths({dir.path()});
  w.delegate->waitEnd();
  EXPECT_EQ(e->state(), FileEnumerator::kStopped);
  // The one file is the one whose callback asked for the stop; the other 49 must not be reported.
  // The folder events are already complete by then, because the first-level folders are announced
  // ahead of the files.
  EXPECT_EQ(w.delegate->files.size(), 1u);
  EXPECT_EQ(w.delegate->events, (std::vector<std::string>{"started", "folders finished", "stopped"}));
}

// A tree of 100 000 files: the scanner gets the first file while the walk has just begun, and the
// walk waits whenever the scanner holds its maximum of waiting files.
TEST(FileEnumerator, LargeTreeFeedsTheScannerAtOnceWithBoundedPendingFiles) {
  TempDir dir;
  constexpr int kDirs = 100, kPerDir = 1000;
  constexpr size_t kMaxPending = 500;
  for (int d = 0; d < kDirs; ++d) {
    std::string sub = dir.path() + "/d" + std::to_string(d);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (int f = 0; f < kPerDir; ++f) {
      std::string p = sub + "/f" + std::to_string(f);
      int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "x", 1), 1);
      close(fd);
    }
  }

  std::shared_ptr<FakeEngine> engine;
  // The factory runs inside initialize, so engine is null until that call and may be used only
  // after it.
  auto scanner = std::make_shared<FileScanner>([&](int64_t id) -> EngineRef {
    engine = std::make_shared<FakeEngine>(id);
    return engine;
  });
  ASSERT_TRUE(scanner->initialize(kEngineIdSorv, false));
  scanner->setMaxPendingFiles(kMaxPending);
  // Closed before the walk starts, so that the very first file stays in the engine and the queue
  // behind it has to fill up.
  engine->gate.close();

  auto enumerator = FileEnumerator::create();
  auto delegate = std::make_shared<RecordingEnumeratorDelegate>();
  std::atomic<size_t> handedOver{0}, maxPending{0};
  std::atomic<unsigned> stateAtFirstScan{99};
  std::mutex m;
  std::condition_variable cv;
  engine->onScan = [&](const ScanningFile&) {
    // 99 marks that no scan has happened yet. Only the first scan finds it and stores the state;
    // later exchanges fail and leave the stored value. expected is a fresh local each time because
    // a failed exchange overwrites it.
    unsigned expected = 99;
    stateAtFirstScan.compare_exchange_strong(expected, enumerator->state());
  };
  delegate->onFile = [&](const std::string& path) {
    if (!FileTypeUtil::isNormalFileWithFilPath(path)) return;
    ASSERT_TRUE(scanner->addScanFileTask(std::make_shared<ScanningFile>(path)));
    size_t pending = scanner->pendingFileCount();
    size_t seen = maxPending.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored value is at least pending.
    while (pending > seen && !maxPending.compare_exchange_weak(seen, pending)) {
    }
    // The counter is atomic, but it is raised under the mutex so that the waiting test cannot miss
    // the wake-up between checking its condition and going to sleep.
    std::lock_guard lock(m);
    ++handedOver;
    cv.notify_all();
  };
  enumerator->setDelegate(delegate);
  enumerator->startEnumPaths({dir.path()});

  // The engine holds its first file: the walk hands over a full queue (with the file the engine
  // took, or before it took it) and then has to wait until the queue has drained to half.
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return handedOver >= kMaxPending; });
  }
  // After 500 files are handed over, 500 are waiting if the engine has not yet taken its first, or
  // 499 if it has. In the second case one more fits, which gives the upper limit of 501 handed
  // over.
  EXPECT_GE(scanner->pendingFileCount(), kMaxPending - 1);
  EXPECT_LE(scanner->pendingFileCount(), kMaxPending);
  EXPECT_LE(handedOver.load(), kMaxPending + 1);
  EXPECT_NE(enumerator->state(), FileEnumerator::kFinished);
  engine->gate.open();

  delegate->waitEnd();
  // The end of the walk only means that the last file was queued, so the engine's own count has to
  // be awaited as well.
  engine->waitFinished(size_t(kDirs) * kPerDir);
  EXPECT_EQ(handedOver.load(), size_t(kDirs) * kPerDir);
  EXPECT_EQ(engine->finishedCount(), size_t(kDirs) * kPerDir);
  EXPECT_LE(maxPending.load(), kMaxPending);
  EXPECT_EQ(stateAtFirstScan.load(), unsigned(FileEnumerator::kEnumerating));
  // 100 folders and 100 000 files make 100 100 entries; the root itself is not counted.
  EXPECT_EQ(enumerator->fileTotalCount(), kDirs + kDirs * kPerDir);
  EXPECT_EQ(enumerator->state(), FileEnumerator::kFinished);
}

TEST(FileTypeUtil, WhatCountsAsAFileToScan) {
  TempDir dir;
  std::string regular = dir.file("regular", "data");
  std::string empty = dir.file("empty", "");
  std::string sparse = dir.path() + "/sparse";
  { int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0644); ASSERT_EQ(ftruncate(fd, 1 << 20), 0); close(fd); }
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string sock = dir.path() + "/sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed and the last byte is left alone, so the path stays terminated even if it had
  // to be cut.
  strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string link = dir.path() + "/link";
  symlink(regular.c_str(), link.c_str());

  // A link is judged by its target. The sparse file has a size of 1 MiB but no data was ever
  // written to it, and it is expected to be rejected like the empty one.
  struct Case {
    std::string path;
    bool normal;
  } cases[] = {
      {regular, true}, {link, true}, {empty, false}, {sparse, false}, {fifo, false},
      {sock, false}, {dir.path(), false}, {"/dev/null", false}, {dir.path() + "/missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTypeUtil::isNormalFileWithFilPath(c.path), c.normal) << c.path;
  close(s);

  // All four leading bytes are needed: the file with only the first two is not accepted, and
  // neither is plain text.
  std::string macho = dir.file("macho", std::string("\xcf\xfa\xed\xfe", 4) + "rest");
  std::string shortFile = dir.file("short", "\xcf\xfa");
  EXPECT_TRUE(FileTypeUtil::isMacOFile(macho));
  EXPECT_FALSE(FileTypeUtil::isMacOFile(shortFile));
  EXPECT_FALSE(FileTypeUtil::isMacOFile(regular));
  EXPECT_FALSE(FileTypeUtil::isExecutableFileForSomeUser(regular));
  // Execute permission for the owner and for others, but not for the group, is enough.
  chmod(regular.c_str(), 0701);
  EXPECT_TRUE(FileTypeUtil::isExecutableFileForSomeUser(regular));
  EXPECT_EQ(FileTypeUtil::readFile(macho, 2), std::string("\xcf\xfa", 2));
}

}  // namespace
