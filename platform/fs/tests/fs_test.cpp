#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/fs/Internals.h"
#include "platform/testing/TempFolder.h"

namespace platform::fs {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using testing::modeOf;

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  // readlink does not end the text with a zero, so the string is built from the returned length.
  // An empty result means the call failed.
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

std::set<std::string> names(const std::string& dir) {
  // A failed listing gives a name no test expects, so it cannot pass for an empty folder. A set is
  // used because folder order is not fixed.
  auto r = contents(dir);
  return r.ok() ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>{"<error>"};
}

// A small tree: file (0640), sub/ (0750) with inner file, a relative link to the file, a dangling
// link and a FIFO.
void makeTree(const std::string& root) {
  ASSERT_TRUE(createDirectories(root + "/sub", 0750).ok());
  // createDirectories gives missing parents the same mode, so the root would be 0750 as well.
  // Giving it 0755 makes it differ from sub.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  writeFile(root + "/file", "file content", 0640);
  writeFile(root + "/sub/inner", "inner content", 0600);
  ASSERT_EQ(::symlink("file", (root + "/link").c_str()), 0);
  // Anything that follows this link while copying fails, since its target does not exist.
  ASSERT_EQ(::symlink("/nonexistent/target", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0620), 0);
  // mkfifo's mode is cut by the umask (0620 under 022 becomes 0600), so it is set again exactly.
  ASSERT_EQ(::chmod((root + "/fifo").c_str(), 0620), 0);
  // The first time is the access time, the second the modification time. The half second shows
  // whether a copy keeps fractions or only whole seconds. This comes after the file is written, as
  // a write would set the time anew.
  struct timespec times[2] = {{1000000000, 0}, {1234567890, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/file").c_str(), times, 0), 0);
}

// Mirrors makeTree value by value: a change to one needs the same change in the other. The access
// time is not checked.
void expectTreeCopy(const std::string& copy) {
  EXPECT_EQ(readFile(copy + "/file"), "file content");
  EXPECT_EQ(readFile(copy + "/sub/inner"), "inner content");
  EXPECT_EQ(modeOf(copy + "/file"), 0640u);
  EXPECT_EQ(modeOf(copy + "/sub"), 0750u);
  EXPECT_EQ(modeOf(copy + "/sub/inner"), 0600u);
  EXPECT_TRUE(isSymlink(copy + "/link"));
  // The link's text must come through unchanged. Resolving it to an absolute path would tie the
  // copy to the source tree.
  EXPECT_EQ(linkTarget(copy + "/link"), "file");
  EXPECT_TRUE(isSymlink(copy + "/dangling"));
  EXPECT_EQ(linkTarget(copy + "/dangling"), "/nonexistent/target");
  struct stat st;
  // lstat is enough for the FIFO; opening it for reading would wait for a writer.
  ASSERT_EQ(::lstat((copy + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  ASSERT_EQ(::lstat((copy + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

// Limits the size of files this process may write, so that copies fail part-way (EFBIG).
class FileSizeLimit {
 public:
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with EFBIG, so the code under test sees an ordinary error.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privilege.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit holds for the whole process, so tests keep this object in a block of its own and
  // check results after it ends.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t oldHandler_;
};

TEST(FsQueries, KindsAreSeenWithoutFollowingTheLastLink) {
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "dir").ok());
  writeFile(tmp / "file", "x");
  ASSERT_EQ(::symlink("dir", (tmp / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "dangling").c_str()), 0);
  // "dirlink" exists but is not a folder although its target is one, and "dangling" exists
  // although its target does not: the answers are about the entry itself.
  struct Case {
    const char* name;
    bool exists, dir, link;
  } cases[] = {
      {"dir", true, true, false},       {"file", true, false, false},     {"dirlink", true, false, true},
      {"dangling", true, false, true},  {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exists(tmp / c.name), c.exists);
    EXPECT_EQ(isDir(tmp / c.name), c.dir);
    EXPECT_EQ(isSymlink(tmp / c.name), c.link);
  }
}

TEST(FsCreateDirectories, CreatesParentsWithExactModeAndAcceptsExisting) {
  TempDir tmp;
  // Under this umask a plain mkdir with 0777 would give 0700, so the modes below show that the
  // umask does not decide the result. It is restored before the first assertion, because a failing
  // ASSERT leaves the test at once and later tests would inherit it.
  mode_t old = ::umask(077);
  Status s = createDirectories(tmp / "a/b/c", 0777);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().description();
  EXPECT_EQ(modeOf(tmp / "a"), 0777u);
  EXPECT_EQ(modeOf(tmp / "a/b/c"), 0777u);
  EXPECT_TRUE(createDirectories(tmp / "a/b").ok());
  EXPECT_EQ(modeOf(tmp / "a/b"), 0777u);  // existing folders are left as they are

  writeFile(tmp / "file", "x");
  Status onFile = createDirectories(tmp / "file");
  ASSERT_FALSE(onFile.ok());
  EXPECT_EQ(onFile.error().domain, kPosixErrorDomain);
  // A file in the way is an error, unlike an existing folder, which is accepted above.
  EXPECT_EQ(onFile.error().code, EEXIST);
  EXPECT_FALSE(createDirectories(tmp / "file/below").ok());
}

TEST(FsRemoveItem, NeverFollowsLinksOutOfTheTree) {
  TempDir tmp;
  // Outside the tree: a folder and a file that links inside the tree point at.
  ASSERT_TRUE(createDirectories(tmp / "outside/deep").ok());
  writeFile(tmp / "outside/precious", "keep me");
  writeFile(tmp / "outside/deep/more", "keep me too");
  ASSERT_TRUE(createDirectories(tmp / "tree/sub").ok());
  writeFile(tmp / "tree/sub/file", "x");
  // The links cover an absolute one to a folder, an absolute one to a file and a relative one, at
  // two depths. A removal that descended through the first would delete "precious" and
  // "deep/more".
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "tree/sub/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside/precious").c_str(), (tmp / "tree/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (tmp / "tree/relative").c_str()), 0);

  Status s = removeItem(tmp / "tree");
  ASSERT_TRUE(s.ok()) << s.error().description();
  EXPECT_FALSE(exists(tmp / "tree"));
  EXPECT_EQ(readFile(tmp / "outside/precious"), "keep me");
  EXPECT_EQ(readFile(tmp / "outside/deep/more"), "keep me too");
}

TEST(FsRemoveItem, ALinkGivenDirectlyIsRemovedNotItsTarget) {
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "target").ok());
  writeFile(tmp / "target/file", "x");
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  // The relative link leads to a folder with content, so a removal that followed it would lose
  // target/file.
  ASSERT_TRUE(removeItem(tmp / "link").ok());
  EXPECT_FALSE(exists(tmp / "link"));
  EXPECT_EQ(readFile(tmp / "target/file"), "x");
  // A trailing slash names the same entry; it still does not follow the link.
  ASSERT_EQ(::symlink("target", (tmp / "link2").c_str()), 0);
  ASSERT_TRUE(removeItem(tmp / "link2/").ok());
  EXPECT_EQ(readFile(tmp / "target/file"), "x");

  Status missing = removeItem(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  // The path ends in "..", which names the folder above the temporary one; it must be refused
  // before anything is deleted.
  EXPECT_FALSE(removeItem(tmp / "..").ok());
}

TEST(FsCopyItem, CopiesTreeKeepingLinksModesAndTimes) {
  TempDir tmp;
  makeTree(tmp / "src");
  Status s = copyItem(tmp / "src", tmp / "dst");
  ASSERT_TRUE(s.ok()) << s.error().description();
  expectTreeCopy(tmp / "dst");
  // Compares the listings, so an extra entry at the top of the copy is caught too, which
  // expectTreeCopy would not notice.
  EXPECT_EQ(names(tmp / "src"), names(tmp / "dst"));

  // An existing destination is refused instead of merged into, even when it holds the same tree.
  Status again = copyItem(tmp / "src", tmp / "dst");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  // A link copied on its own stays a link.
  ASSERT_TRUE(copyItem(tmp / "src/link", tmp / "link-copy").ok());
  EXPECT_EQ(linkTarget(tmp / "link-copy"), "file");
}

TEST(FsCopyItem, AFailedCopyLeavesNoPartialDestination) {
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "src/sub").ok());
  writeFile(tmp / "src/small", "x");
  // 1 << 20 is 1048576 bytes, far over the 65536 allowed below, while "small" fits. The copy
  // therefore fails inside a file, with the folder already begun.
  writeFile(tmp / "src/sub/big", std::string(1 << 20, 'b'));
  Status s;
  {
    FileSizeLimit limit(64 * 1024);
    s = copyItem(tmp / "src", tmp / "dst");
  }
  ASSERT_FALSE(s.ok());
  // The reported error is the one from the write, not one from the cleanup that follows it.
  EXPECT_EQ(s.error().code, EFBIG);
  EXPECT_FALSE(exists(tmp / "dst"));
  EXPECT_EQ(readFile(tmp / "src/sub/big").size(), size_t(1 << 20));
}

// What a privileged program takes from another user's folder: folders and files only, none of
// them a link, each made its own and closed to others.
TEST(FsCopyItemAsOwn, TakesFoldersAndFilesAsItsOwnAndRefusesLinksAnywhere) {
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "src/Contents/sub", 0777).ok());
  writeFile(tmp / "src/Contents/prog", "program");
  // 06777 is setuid and setgid (06000) with everything open (0777). The copy is expected to be a
  // plain 0755.
  ASSERT_EQ(::chmod((tmp / "src/Contents/prog").c_str(), 06777), 0);
  writeFile(tmp / "src/Contents/sub/data", "data");
  ASSERT_EQ(::chmod((tmp / "src/Contents/sub/data").c_str(), 0664), 0);
  // Only root can give files away, so only then does the source belong to someone else. Otherwise
  // the ownership checks below still run, on files that were the caller's from the start.
  if (::geteuid() == 0) {
    for (const char* p : {"src", "src/Contents", "src/Contents/prog", "src/Contents/sub", "src/Contents/sub/data"})
      ASSERT_EQ(::lchown((tmp / p).c_str(), 4242, 4242), 0) << p;
  }
  Status s = copyItemAsOwn(tmp / "src", tmp / "dst");
  ASSERT_TRUE(s.ok()) << s.error().description();
  EXPECT_EQ(readFile(tmp / "dst/Contents/prog"), "program");
  EXPECT_EQ(readFile(tmp / "dst/Contents/sub/data"), "data");
  // Folders go from 0777 to 0755, the executable file to 0755 and the data file from 0664 to 0644:
  // group and others lose write, while the execute bit of the program stays.
  const std::pair<const char*, mode_t> modes[] = {
      {"dst", 0755}, {"dst/Contents", 0755}, {"dst/Contents/prog", 0755}, {"dst/Contents/sub/data", 0644}};
  for (const auto& [p, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    EXPECT_EQ(st.st_gid, ::getegid()) << p;
  }

  struct Case {
    const char* what;
    // Changes an otherwise acceptable source tree so that it holds one forbidden item.
    std::function<void(const std::string& src)> plant;
    int error;
  };
  const Case refused[] = {
      {"a folder inside swapped for a link to a folder of the same content",
       [&](const std::string& src) {
         // The link leads to the very same content, so comparing files would show no difference;
         // only looking at the link itself gives the refusal.
         ASSERT_TRUE(moveItem(src + "/Contents/sub", tmp / "elsewhere").ok());
         ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (src + "/Contents/sub").c_str()), 0);
       },
       ELOOP},
      {"a file inside that is a link",
       [&](const std::string& src) { ASSERT_EQ(::symlink("prog", (src + "/Contents/alias").c_str()), 0); }, ELOOP},
      {"a FIFO inside", [&](const std::string& src) { ASSERT_EQ(::mkfifo((src + "/Contents/fifo").c_str(), 0600), 0); },
       EINVAL},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    TempDir case_;
    // The source is the tree that was accepted above, so the planted item is the only reason left
    // for a refusal.
    ASSERT_TRUE(copyItem(tmp / "dst", case_ / "src").ok());
    c.plant(case_ / "src");
    Status taken = copyItemAsOwn(case_ / "src", case_ / "taken");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, c.error) << taken.error().description();
    // The good files beside the planted item may have been copied before it was met; none of them
    // may remain.
    EXPECT_FALSE(exists(case_ / "taken")) << "no partial copy";
    (void)removeItem(tmp / "elsewhere");
  }
  // The source itself a link to a real tree.
  ASSERT_EQ(::symlink((tmp / "dst").c_str(), (tmp / "linked").c_str()), 0);
  // Here the link is the top of the source, with a valid tree behind it. copyItem would copy such
  // a link as a link; this function refuses it.
  Status top = copyItemAsOwn(tmp / "linked", tmp / "taken");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().code, ELOOP);
  EXPECT_FALSE(exists(tmp / "taken"));
}

TEST(FsMoveItem, RenamesAndRefusesAnExistingDestination) {
  TempDir tmp;
  makeTree(tmp / "src");
  ASSERT_TRUE(moveItem(tmp / "src", tmp / "moved").ok());
  EXPECT_FALSE(exists(tmp / "src"));
  expectTreeCopy(tmp / "moved");

  writeFile(tmp / "a", "a");
  writeFile(tmp / "b", "b");
  Status s = moveItem(tmp / "a", tmp / "b");
  ASSERT_FALSE(s.ok());
  // Plain rename would silently replace "b". Both files are read afterwards to show that neither
  // was touched.
  EXPECT_EQ(s.error().code, EEXIST);
  EXPECT_EQ(readFile(tmp / "a"), "a");
  EXPECT_EQ(readFile(tmp / "b"), "b");
  EXPECT_EQ(moveItem(tmp / "missing", tmp / "c").error().code, ENOENT);
}

TEST(FsMoveItem, AcrossFileSystemsCopiesThenRemovesTheSource) {
  TempDir tmp;
  TempDir shm("/dev/shm");
  struct stat a, b;
  // The test needs two devices. Where /dev/shm cannot be used, or shares a device with the
  // temporary folder, it is skipped.
  if (shm.path().empty() || ::stat(tmp.path().c_str(), &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system here; FsMoveItem.SimulatedCrossDevice covers the path";
  }
  makeTree(tmp / "src");
  Status s = moveItem(tmp / "src", shm / "moved");
  ASSERT_TRUE(s.ok()) << s.error().description();
  EXPECT_FALSE(exists(tmp / "src"));
  expectTreeCopy(shm / "moved");
  EXPECT_EQ(names(shm.path()), std::set<std::string>{"moved"});  // no temporary left beside it

  // And a single file back the other way.
  ASSERT_TRUE(moveItem(shm / "moved/file", tmp / "file").ok());
  EXPECT_EQ(readFile(tmp / "file"), "file content");
  // The mode 0640 has now survived two moves between file systems, there as part of a tree and
  // back as a single file.
  EXPECT_EQ(modeOf(tmp / "file"), 0640u);
  EXPECT_FALSE(exists(shm / "moved/file"));
}

// Every rename between the two places reports EXDEV, as the kernel does across file systems.
detail::RenameFn crossDeviceRename() {
  // It never touches the disk, so nothing can arrive through this call and the code under test has
  // to copy.
  return [](const char*, const char*, unsigned) {
    errno = EXDEV;
    return -1;
  };
}

TEST(FsMoveItem, SimulatedCrossDevice) {
  TempDir tmp;
  makeTree(tmp / "src");
  ASSERT_TRUE(createDirectories(tmp / "other").ok());
  // Source and destination share a file system here, so this runs on machines where the real test
  // above is skipped.
  Status s = detail::moveItem(tmp / "src", tmp / "other/moved", crossDeviceRename());
  ASSERT_TRUE(s.ok()) << s.error().description();
  EXPECT_FALSE(exists(tmp / "src"));
  expectTreeCopy(tmp / "other/moved");
  EXPECT_EQ(names(tmp / "other"), std::set<std::string>{"moved"});
}

TEST(FsMoveItem, AFailedCrossDeviceCopyKeepsTheSource) {
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "src").ok());
  writeFile(tmp / "src/big", std::string(1 << 20, 'b'));
  ASSERT_TRUE(createDirectories(tmp / "other").ok());
  Status s;
  {
    FileSizeLimit limit(64 * 1024);
    // The rename reports EXDEV first, which leads to the copy, and the copy then meets the size
    // limit. The source may be removed only after a complete copy, so it must still be whole here.
    s = detail::moveItem(tmp / "src", tmp / "other/moved", crossDeviceRename());
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(readFile(tmp / "src/big").size(), size_t(1 << 20));
  EXPECT_TRUE(names(tmp / "other").empty());  // neither the destination nor a temporary remains
}

TEST(FsReplaceItem, FolderIsReplacedAtomically) {
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "app/Contents").ok());
  writeFile(tmp / "app/Contents/version", "old");
  writeFile(tmp / "app/Contents/old-only", "x");
  ASSERT_TRUE(createDirectories(tmp / "new/Contents").ok());
  writeFile(tmp / "new/Contents/version", "new");

  // A reader keeps opening the destination while it is replaced: the name must always lead to a
  // whole folder, the old one or the new one. (Inside a folder it opened, a file may vanish: that
  // is the old folder being removed after the swap.)
  std::atomic<bool> done{false};
  // "missing" counts each time the name led nowhere or the version was neither "old" nor "new"; it
  // must end at 0. Both counters are atomic because the main thread reads them while the reader
  // runs.
  std::atomic<int> missing{0}, seenNew{0};
  std::thread reader([&] {
    const std::string app = tmp / "app";
    while (!done.load()) {
      UniqueFd dir(::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) {
        ++missing;
        continue;
      }
      // Opened through the held folder, not by path, so the version read belongs to the folder
      // that was opened even if a swap comes in between.
      UniqueFd file(::openat(dir.get(), "Contents/version", O_RDONLY | O_CLOEXEC));
      if (!file) continue;
      std::string text;
      if (readAll(file.get(), text) != 0) continue;
      if (text == "new") ++seenNew;
      else if (text != "old") ++missing;
    }
  });
  // The status is kept and asserted only after the join. An ASSERT that returned here would
  // destroy a running thread, which ends the program.
  Status s = replaceItem(tmp / "app", tmp / "new");
  // Let the reader see the result at least once before it stops.
  while (seenNew.load() == 0 && missing.load() == 0) std::this_thread::yield();
  done = true;
  reader.join();
  ASSERT_TRUE(s.ok()) << s.error().description();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(readFile(tmp / "app/Contents/version"), "new");
  // Shows a replacement and not a merge: a file that only the old folder had is gone.
  EXPECT_FALSE(exists(tmp / "app/Contents/old-only"));
  EXPECT_FALSE(exists(tmp / "new"));                        // the source is consumed
  EXPECT_EQ(names(tmp.path()), std::set<std::string>{"app"});  // and the old folder is gone
}

TEST(FsReplaceItem, FilesKindChangesMissingPiecesAndCrossDevice) {
  TempDir tmp;
  // File over file.
  writeFile(tmp / "f", "old", 0600);
  writeFile(tmp / "g", "new", 0644);
  // The destination starts as 0600 and the source is 0644, so the mode below tells which one was
  // kept.
  ASSERT_TRUE(replaceItem(tmp / "f", tmp / "g").ok());
  EXPECT_EQ(readFile(tmp / "f"), "new");
  EXPECT_EQ(modeOf(tmp / "f"), 0644u);  // only the new item's metadata is kept
  EXPECT_FALSE(exists(tmp / "g"));

  // A folder where a file was.
  ASSERT_TRUE(createDirectories(tmp / "d").ok());
  writeFile(tmp / "d/in", "in");
  // From here on "f" is a folder; the later steps of this test rely on it and on its file "in".
  ASSERT_TRUE(replaceItem(tmp / "f", tmp / "d").ok());
  EXPECT_EQ(readFile(tmp / "f/in"), "in");

  // No destination yet: a move.
  writeFile(tmp / "h", "h");
  ASSERT_TRUE(replaceItem(tmp / "fresh", tmp / "h").ok());
  EXPECT_EQ(readFile(tmp / "fresh"), "h");

  // A missing source leaves the destination in place.
  Status s = replaceItem(tmp / "fresh", tmp / "missing");
  ASSERT_FALSE(s.ok());
  // The source has to be looked at before the destination is moved aside or removed, or "fresh"
  // would be lost for nothing.
  EXPECT_EQ(s.error().code, ENOENT);
  EXPECT_EQ(readFile(tmp / "fresh"), "h");

  // The same item under both names is refused and left alone.
  s = replaceItem(tmp / "f", tmp / "f/");
  // The trailing slash makes the two texts differ while both name the same folder, so comparing
  // the strings would not be enough. Going on would remove the only copy.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, EINVAL);
  EXPECT_EQ(readFile(tmp / "f/in"), "in");

  // A folder from another file system.
  ASSERT_TRUE(createDirectories(tmp / "other/new").ok());
  writeFile(tmp / "other/new/v", "v2");
  // The supplied rename always fails with EXDEV, so the new folder must first be copied over to
  // the destination's side.
  s = detail::replaceItem(tmp / "f", tmp / "other/new", crossDeviceRename());
  ASSERT_TRUE(s.ok()) << s.error().description();
  EXPECT_EQ(readFile(tmp / "f/v"), "v2");
  EXPECT_FALSE(exists(tmp / "f/in"));
  EXPECT_FALSE(exists(tmp / "other/new"));
  // "other" stays, since only the item named as the source is consumed, and no temporary or old
  // copy is left beside "f".
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"f", "fresh", "other"}));
}

TEST(FsWriteFileAtomically, WritesReplacesWithModeAndLeavesNoTemporary) {
  TempDir tmp;
  ASSERT_TRUE(writeFileAtomically(tmp / "v.log", "1.0", 0600).ok());
  EXPECT_EQ(readFile(tmp / "v.log"), "1.0");
  EXPECT_EQ(modeOf(tmp / "v.log"), 0600u);
  // Written again without a mode, the file gets the default 0644 and does not keep the 0600 it
  // had.
  ASSERT_TRUE(writeFileAtomically(tmp / "v.log", "2.0").ok());
  EXPECT_EQ(readFile(tmp / "v.log"), "2.0");
  EXPECT_EQ(modeOf(tmp / "v.log"), 0644u);
  EXPECT_EQ(names(tmp.path()), std::set<std::string>{"v.log"});
  // Missing parent folders are not created here, unlike with createDirectories.
  EXPECT_EQ(writeFileAtomically(tmp / "no/such/folder", "x").error().code, ENOENT);
  EXPECT_TRUE(syncDirectory(tmp.path()).ok());
  EXPECT_FALSE(syncDirectory(tmp / "missing").ok());
}

TEST(FsAttributes, ReadBackWhatWasSet) {
  TempDir tmp;
  writeFile(tmp / "f", "12345", 0600);
  // The owner and group are the caller's own, which may be set without privilege. The date's .25
  // has an exact binary form, so a difference below would come from the conversion to file time
  // and back, for which 1e-6 is allowed.
  Dictionary set{
      {Value(kFilePosixPermissions), Value(uint16_t(0640))},
      {Value(kFileOwnerAccountID), Value(uint32_t(::getuid()))},
      {Value(kFileGroupOwnerAccountID), Value(uint32_t(::getgid()))},
      {Value(kFileModificationDate), Value(Date::fromUnix(1600000000.25))},
  };
  Status s = setAttributes(tmp / "f", set);
  ASSERT_TRUE(s.ok()) << s.error().description();
  auto attrs = attributes(tmp / "f");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ((*attrs)[kFileType], Value(kFileTypeRegular));
  // The five bytes of "12345".
  EXPECT_EQ((*attrs)[kFileSize].uint64Value(), 5u);
  EXPECT_EQ((*attrs)[kFilePosixPermissions].uint64Value(), 0640u);
  EXPECT_EQ((*attrs)[kFileOwnerAccountID].uint64Value(), uint64_t(::getuid()));
  EXPECT_EQ((*attrs)[kFileGroupOwnerAccountID].uint64Value(), uint64_t(::getgid()));
  ASSERT_TRUE((*attrs)[kFileModificationDate].isDate());
  EXPECT_NEAR((*attrs)[kFileModificationDate].asDate()->unixSeconds(), 1600000000.25, 1e-6);
  EXPECT_EQ((*attrs)[kFileReferenceCount].uint64Value(), 1u);

  // The dictionary read from one file applies to another as it is (a restore does this).
  writeFile(tmp / "g", "x", 0666);
  // The dictionary also holds entries that cannot be set, such as type, size and link count. They
  // must be passed over, or a restore from saved attributes would fail.
  ASSERT_TRUE(setAttributes(tmp / "g", *attrs).ok());
  EXPECT_EQ(modeOf(tmp / "g"), 0640u);

  // A link describes itself; its target is untouched by a change of permissions.
  ASSERT_EQ(::symlink("f", (tmp / "l").c_str()), 0);
  EXPECT_EQ((*attributes(tmp / "l"))[kFileType], Value(kFileTypeSymbolicLink));
  // chmod follows links, so a direct call would have opened "f" to 0777. The call is expected to
  // succeed and leave "f" at 0640.
  ASSERT_TRUE(setAttributes(tmp / "l", {{Value(kFilePosixPermissions), Value(uint16_t(0777))}}).ok());
  EXPECT_EQ(modeOf(tmp / "f"), 0640u);

  // Each case has one wrong value. Permissions of 010000 are 4096, one more than the largest
  // allowed, 07777 (4095).
  struct Bad {
    const char* what;
    Dictionary attrs;
  } bad[] = {
      {"permissions as text", {{Value(kFilePosixPermissions), Value("0644")}}},
      {"permissions out of range", {{Value(kFilePosixPermissions), Value(uint32_t(010000))}}},
      {"negative owner", {{Value(kFileOwnerAccountID), Value(int32_t(-5))}}},
      {"unknown owner name", {{Value(kFileOwnerAccountName), Value("no-such-user-here")}}},
      {"date as number", {{Value(kFileModificationDate), Value(12.0)}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    Status r = setAttributes(tmp / "f", b.attrs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EINVAL);
  }
  // None of the refused dictionaries changed the file; 0640 is still the mode set at the start.
  EXPECT_EQ(modeOf(tmp / "f"), 0640u);
  EXPECT_EQ(attributes(tmp / "missing").error().code, ENOENT);
}

TEST(FsContents, ListsNamesWithoutDots) {
  TempDir tmp;
  writeFile(tmp / "a", "");
  ASSERT_TRUE(createDirectories(tmp / "b").ok());
  ASSERT_EQ(::symlink("a", (tmp / "c").c_str()), 0);
  // The link is listed under its own name, and "." and ".." are left out.
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(contents(tmp / "a").error().code, ENOTDIR);
}

using OpenFn = Result<UniqueFd> (*)(const std::string&, const std::string&, int, mode_t);

// The parameter is the function under test, so each case must give the same error from both
// implementations.
class FsOpenBeneath : public ::testing::TestWithParam<OpenFn> {};

TEST_P(FsOpenBeneath, RefusesLinksAndEscapes) {
  OpenFn open = GetParam();
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "base/a/b").ok());
  writeFile(tmp / "base/a/b/file", "inside");
  writeFile(tmp / "secret", "outside");
  // This link leads back into the base, and so does "filelink", while "escape" leaves it. All are
  // refused alike: the rule is no links at all, not just none that escape.
  ASSERT_EQ(::symlink((tmp / "base/a").c_str(), (tmp / "base/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("file", (tmp / "base/a/b/filelink").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "secret").c_str(), (tmp / "base/a/escape").c_str()), 0);

  // Empty and "." steps are harmless, so "./a//b/./file" opens. A ".." step is refused even when
  // the path would end inside, as in "a/../a/b/file", and an absolute path is refused as leaving
  // the base. A file in the middle of a path gives ENOTDIR.
  struct Case {
    const char* relative;
    int error;  // 0: opens
  } cases[] = {
      {"a/b/file", 0},          {"./a//b/./file", 0},     {"linkdir/b/file", ELOOP},
      {"a/b/filelink", ELOOP},  {"a/escape", ELOOP},      {"a/../a/b/file", EXDEV},
      {"../secret", EXDEV},     {"/etc/passwd", EXDEV},   {"a/missing", ENOENT},
      {"a/b/file/x", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = open(tmp / "base", c.relative, O_RDONLY, 0);
    if (c.error == 0) {
      ASSERT_TRUE(r.ok()) << r.error().description();
      std::string text;
      ASSERT_EQ(readAll(r->get(), text), 0);
      // Reading the content proves that the right file was opened, not merely that some descriptor
      // came back.
      EXPECT_EQ(text, "inside");
    } else {
      ASSERT_FALSE(r.ok());
      // openat2 reports a ".." step as EXDEV and so does the walk; a kernel may also say ELOOP
      // for a link met while confined, which is a refusal all the same.
      EXPECT_EQ(r.error().code, c.error);
    }
  }
  // Creating below the base.
  auto created = open(tmp / "base", "a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  // O_EXCL makes the open succeed only if it created the file, and the mode argument counts only
  // because O_CREAT is given.
  ASSERT_TRUE(created.ok()) << created.error().description();
  EXPECT_EQ(writeAll(created->get(), "restored"), 0);
  EXPECT_EQ(readFile(tmp / "base/a/new"), "restored");
  EXPECT_EQ(modeOf(tmp / "base/a/new"), 0600u);
  // O_PATH does not hand out the link itself.
  EXPECT_FALSE(open(tmp / "base", "a/b/filelink", O_PATH, 0).ok());
}

// openBeneath itself is one parameter and its fallback the other. Naming the fallback directly
// tests it even where the kernel has openat2.
INSTANTIATE_TEST_SUITE_P(Kernel, FsOpenBeneath, ::testing::Values(&openBeneath));
INSTANTIATE_TEST_SUITE_P(Walk, FsOpenBeneath, ::testing::Values(&detail::openBeneathByWalk));

TEST(FsCanonicalPath, TextualAndResolved) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"/a/b/../c", "/a/c"},
      {"//a///b/./", "/a/b"},
      {"/../../x", "/x"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // With false the path is worked out as text alone, so these folders need not exist. A ".." at
    // the root stays there: "/../../x" becomes "/x".
    auto r = canonicalPath(c.in, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.out);
  }
  TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "real/sub").ok());
  ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
  auto real = canonicalPath(tmp / "real/sub", true);
  ASSERT_TRUE(real.ok());
  auto viaLink = canonicalPath(tmp / "link/sub", true);
  ASSERT_TRUE(viaLink.ok());
  // With true, links are resolved, so both spellings of the same folder must come out equal.
  EXPECT_EQ(*viaLink, *real);
  // As text, "sub/.." cancels out and "link" stays a link. The temporary folder's path goes
  // through the same function, so its own spelling cannot cause a difference.
  EXPECT_EQ(*canonicalPath(tmp / "link/sub/..", false), *canonicalPath(tmp.path(), false) + "/link");
  EXPECT_EQ(canonicalPath(tmp / "missing", true).error().code, ENOENT);
  auto relative = canonicalPath("x/../y", false);
  ASSERT_TRUE(relative.ok());
  // A relative path is made absolute. Only the first character is checked, because the rest
  // depends on the folder the test runs in.
  EXPECT_EQ(relative->front(), '/');
}

TEST(FsPaths, Components) {
  EXPECT_EQ(lastPathComponent("/a/b/"), "b");
  EXPECT_EQ(lastPathComponent("b"), "b");
  // The root is its own last component, so the result is not empty.
  EXPECT_EQ(lastPathComponent("/"), "/");
  EXPECT_EQ(deletingLastPathComponent("/a/b"), "/a");
  EXPECT_EQ(deletingLastPathComponent("/a"), "/");
  // A bare name lies in the current folder, hence "." and not an empty string.
  EXPECT_EQ(deletingLastPathComponent("a"), ".");
  // Slashes on both sides of the joint come down to one, and the root gains no second one.
  EXPECT_EQ(appendingPathComponent("/a/", "/b"), "/a/b");
  EXPECT_EQ(appendingPathComponent("/", "b"), "/b");
}

TEST(FsWriteAll, ClosedPipeIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // SIGPIPE is at its default here: the write must fail without killing the test.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  // The reading end is closed, so this write would normally raise SIGPIPE and end the process.
  int err = writeAll(fds[1], "data");
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  EXPECT_EQ(err, EPIPE);
  // A signal that was merely blocked during the write would still be waiting and could strike
  // later, so none may be left pending.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace platform::fs
