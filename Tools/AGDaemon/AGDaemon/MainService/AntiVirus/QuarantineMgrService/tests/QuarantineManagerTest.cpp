/*
 * Exercises a quarantine store against real files, a real SQLite database and real permissions,
 * then checks record mapping and the detection registry on their own. In the store tests a file's
 * digest is taken while the file still exists, because the move deletes it and the digest together
 * with the original path names the row to restore or delete. Tests that restart the store destroy
 * the old manager before building another on the same folder. Log text is captured around the call
 * under test, so its wording is part of what these tests hold fixed.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGStoredCopyRecord.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/tests/QuarantineTestSupport.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

namespace {

using namespace quartest;
namespace fsys = std::filesystem;

// A file that cannot be read gives an empty string instead of stopping the test, so a wrong path
// shows up later as a failed comparison or lookup.
std::string md5Of(const std::string& path) { return FileDigest::ofFile(path).value_or(""); }

// Uses lstat so that a link would report its own mode, and masks off the file type bits, leaving
// permissions plus the set-id and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class QuarantineStoreTest : public StoreFixture {};

TEST_F(QuarantineStoreTest, QuarantineThenRestoreGivesBackTheSameBytesAndAttributes) {
  const std::string content = "MZ infected payload " + std::string(20000, 'x') + " end";
  // The path holds both quote characters, so it has to pass unharmed into the database and still
  // match when the restore looks the row up.
  std::string p = file("Downloads/evil's \"file\".exe", content, 0640);
  // Giving a file to another owner needs privilege; without it the test stops here, before
  // anything is quarantined.
  ASSERT_EQ(::chown(p.c_str(), 1234, 2345), 0);
  // UTIME_OMIT leaves the access time alone, and the second entry sets the modification time to
  // 1600000000.123. The check after the restore compares whole seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  const std::string md5 = md5Of(p);

  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info()));
  EXPECT_FALSE(fsys::exists(p));
  const std::string stored = storedPathOf(md5);
  ASSERT_TRUE(fsys::exists(stored));
  // The marker at the start of the content must not be readable in the stored copy, which shows
  // that the bytes were not simply moved.
  EXPECT_EQ(readFile(stored).find("MZ infected payload"), std::string::npos);
  EXPECT_EQ(modeOf(stored), 0600u);
  EXPECT_EQ(modeOf(support_ + "/Quarantine"), 0700u);
  EXPECT_EQ(modeOf(support_ + "/AGQuarantineManager.db"), 0600u);

  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origPath, p);
  EXPECT_EQ(rows[0].origMd5, md5);
  // The two digests differ in role: quaranName is the digest of the original bytes and names the
  // stored file, while quaranMd5 covers the stored bytes and lets damage be noticed.
  EXPECT_EQ(rows[0].quaranName, md5);
  EXPECT_EQ(rows[0].quaranMd5, md5Of(stored));
  EXPECT_EQ(rows[0].encryptMethod, 2);
  EXPECT_EQ(rows[0].virusName, "Test.Virus");
  EXPECT_EQ(rows[0].virusType, 3);
  EXPECT_EQ(rows[0].detectEngine, 2);
  ASSERT_TRUE(rows[0].origAttrs);
  EXPECT_EQ(manager_->countOfRecords(), 1u);

  ASSERT_TRUE(manager_->restoreQuarantineFile(p, md5));
  EXPECT_EQ(readFile(p), content);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  // This was the last row using the stored copy, so the restore removes the copy along with the
  // row.
  EXPECT_FALSE(fsys::exists(stored));
  EXPECT_EQ(manager_->countOfRecords(), 0u);
  // No temporary is left behind beside the file or in the store.
  for (auto& e : fsys::directory_iterator(fsys::path(p).parent_path())) EXPECT_EQ(e.path(), fsys::path(p));
  // The folder also holds a record file beside the copy, so an empty folder shows that the restore
  // cleaned up both.
  EXPECT_TRUE(fsys::is_empty(support_ + "/Quarantine"));
}

// The support folder removed while the daemon runs: the next quarantine opens a new database in a
// new folder first, so that the file, its row and its key are found after a restart.
// A quiet store gives the memory of its cached pages back, and reads its rows again after it.
TEST_F(QuarantineStoreTest, AQuietStoreReleasesItsCachedPages) {
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(file("Downloads/f" + std::to_string(i), "MZ " + std::to_string(i)), info()));
  ASSERT_EQ(records().size(), 40u);
  // This counter covers SQLite's memory in the whole process, so it is read right after the rows
  // were, while their pages are still cached.
  const sqlite3_int64 cached = sqlite3_memory_used();
  manager_->releaseMemory();
  // The drop must exceed 8192 bytes, so a few small frees are not enough to pass.
  EXPECT_LT(sqlite3_memory_used(), cached - 8192);
  EXPECT_EQ(records().size(), 40u);
}

TEST_F(QuarantineStoreTest, AStoreWhoseFolderWasRemovedOpensANewOneBeforeItTakesAFile) {
  std::string first = file("first.exe", "virus one");
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(first, info()));
  // The manager still has its database open here. On POSIX an unlinked file stays usable through
  // an open descriptor, so without a check of the path the next row could be written to a file
  // that no later start can open.
  std::filesystem::remove_all(support_);
  std::string later = file("later.exe", "virus two, found later");
  const std::string md5 = FileDigest::ofFile(later).value();
  platform::log::Capture logs;
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(later, info()));
  EXPECT_TRUE(logs.contains("the quarantine database is no longer at"));
  EXPECT_FALSE(std::filesystem::exists(later));

  // Assigning a new manager directly would construct it while the old one was still alive, so the
  // old one is destroyed first.
  manager_.reset();  // the daemon restarts
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  ASSERT_TRUE(manager_->start().ok());
  ASSERT_TRUE(manager_->started());
  auto rows = records();
  // The row of the first file went with the removed folder, which leaves the one for the later
  // file.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origPath, later);
  ASSERT_TRUE(manager_->restoreQuarantineFile(later, md5));
  EXPECT_EQ(readFile(later), "virus two, found later");
}

// The folder removed in the middle of a quarantine, after the copy was written and before its row
// is committed: the row lands in a database the next start will not read, so the original stays.
std::string gRemoveAtRowInserted;
TEST_F(QuarantineStoreTest, AFileStaysWhenItsRowIsNotWhereTheNextStartReads) {
  std::string victim = file("victim.exe", "virus in the middle");
  // The hook below captures nothing, so the folder to remove reaches it through this global.
  gRemoveAtRowInserted = support_;
  AGQuarantineManager::setFaultHook([](const char* point) {
    // Fault points are told apart by their text, not by pointer. At this one the row has been
    // inserted but the move has not yet decided whether the original may go.
    if (std::string(point) == "add.rowInserted") std::filesystem::remove_all(gRemoveAtRowInserted);
  });
  platform::log::Capture logs;
  const bool moved = manager_->moveToQuarantineWithFilePath(victim, info());
  // Cleared before the checks, because the second move further down passes the same point and
  // would lose its folder again.
  AGQuarantineManager::setFaultHook(nullptr);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(logs.contains("is not where the next start reads it; the file stays"));
  EXPECT_EQ(readFile(victim), "virus in the middle");
  // Taken again, it goes into the new store and is found there after a restart.
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(victim, info()));
  manager_.reset();
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  ASSERT_TRUE(manager_->start().ok());
  // One row shows that the failed attempt left nothing behind that the restarted store would
  // count.
  ASSERT_EQ(records().size(), 1u);
}

TEST_F(QuarantineStoreTest, SameContentFromTwoPathsSharesOneStoredFile) {
  std::string a = file("a.bin", "shared content"), b = file("sub/b.bin", "shared content");
  const std::string md5 = md5Of(a);
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(a, info()));
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(b, info()));
  EXPECT_EQ(records().size(), 2u);
  // Directory order is unspecified, so the names go into a set before they are compared.
  std::set<std::string> stored;
  for (auto& e : fsys::directory_iterator(support_ + "/Quarantine")) stored.insert(e.path().filename());
  // One copy, and what restores it for each of its rows.
  EXPECT_EQ(stored, (std::set<std::string>{md5, AGStoredCopyRecord::fileName(md5, a), AGStoredCopyRecord::fileName(md5, b)}));

  platform::log::Capture logs;
  // Deleting one row must leave the stored copy in place as long as the row for the other path
  // still needs it.
  ASSERT_TRUE(manager_->deleteQuarantineFile(a, md5));
  EXPECT_TRUE(logs.contains("有记录共享隔离区物理文件，不能删除物理文件"));
  EXPECT_TRUE(fsys::exists(storedPathOf(md5)));
  ASSERT_TRUE(manager_->restoreQuarantineFile(b, md5));
  EXPECT_EQ(readFile(b), "shared content");
  // The restore of b used up the last row, and that is when the shared copy goes.
  EXPECT_FALSE(fsys::exists(storedPathOf(md5)));
  EXPECT_FALSE(fsys::exists(a));  // deleted for good
}

// The rows of a copy that two paths share come back from their records into a new database, each
// with its attributes and owner, and a row deleted before stays deleted.
TEST_F(QuarantineStoreTest, ANewDatabaseGetsEveryRowOfASharedCopyBackFromTheRecords) {
  // The two sharing files have different modes, so a recovery that gave both rows the same
  // attributes would be noticed.
  std::string a = file("a.bin", "shared content", 0640), b = file("sub/b.bin", "shared content", 0600),
              c = file("c.bin", "deleted for good");
  const std::string md5 = md5Of(a), deleted = md5Of(c);
  for (const auto& p : {a, b, c}) ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info()));
  ASSERT_TRUE(manager_->deleteQuarantineFile(c, deleted));
  manager_->close();
  // The suffixes cover the database and SQLite's write-ahead log and shared-memory files. All
  // three go, so the rows found after the start cannot have come from the old database.
  for (const char* suffix : {"", "-wal", "-shm"}) fsys::remove(manager_->databasePath() + suffix);
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  ASSERT_TRUE(manager_->start().ok());
  auto rows = records();
  // Three files were taken and c was deleted, so a and b remain; a third row would mean that a
  // deleted file had come back.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.origMd5, md5);
  ASSERT_TRUE(manager_->restoreQuarantineFile(a, md5));
  ASSERT_TRUE(manager_->restoreQuarantineFile(b, md5));
  EXPECT_EQ(readFile(a), "shared content");
  EXPECT_EQ(readFile(b), "shared content");
  struct stat st {};
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fsys::exists(c));
  EXPECT_FALSE(fsys::exists(storedPathOf(md5)));
}

TEST_F(QuarantineStoreTest, SamePathAndContentTwiceKeepsOneRefreshedRow) {
  std::string p = file("twice.bin", "again");
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info("First", 1)));
  auto before = records();
  ASSERT_EQ(before.size(), 1u);
  // The first move deleted the file, so the same content is written again at the same path, which
  // gives the same path and digest as the existing row.
  file("twice.bin", "again");
  platform::log::Capture logs;
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info("Second", 5)));
  EXPECT_TRUE(logs.contains("重复记录"));
  EXPECT_FALSE(fsys::exists(p));
  auto after = records();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].virusName, "Second");
  EXPECT_EQ(after[0].virusType, 5);
  // Both moves can fall on the same clock reading, so equal times are accepted.
  EXPECT_GE(after[0].addTime, before[0].addTime);
  EXPECT_EQ(after[0].encryptParam, before[0].encryptParam);  // the intact stored file is reused
}

TEST_F(QuarantineStoreTest, DamagedStoredFileIsRebuiltByTheNextQuarantineOfThatContent) {
  std::string a = file("a", "content to rebuild"), b = file("b", "content to rebuild");
  const std::string md5 = md5Of(a);
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(a, info()));
  // Kept so that the rebuild can be shown to have used a new key.
  const std::string oldKey = records()[0].encryptParam;

  // A restore of a damaged stored file fails and keeps the row.
  writeFile(storedPathOf(md5), "garbage");
  platform::log::Capture logs;
  EXPECT_FALSE(manager_->restoreQuarantineFile(a, md5));
  EXPECT_TRUE(logs.contains("隔离区文件md5与数据库记录不匹配，无法进行恢复操作!"));
  EXPECT_EQ(records().size(), 1u);
  // The digest check has to come before anything appears at the original path, or a failed restore
  // would leave garbage there.
  EXPECT_FALSE(fsys::exists(a));

  // b has the same digest as a, so this move arrives at the damaged copy and has to replace it
  // instead of reusing it.
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(b, info()));
  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  // Rebuilding encrypts under a new key, and the older row must receive that key and the new
  // stored digest too. If just the new row had them, a could no longer be restored.
  EXPECT_NE(rows[0].encryptParam, oldKey);
  EXPECT_EQ(rows[0].encryptParam, rows[1].encryptParam);
  EXPECT_EQ(rows[0].quaranMd5, rows[1].quaranMd5);
  ASSERT_TRUE(manager_->restoreQuarantineFile(a, md5));
  EXPECT_EQ(readFile(a), "content to rebuild");
}

TEST_F(QuarantineStoreTest, RestoreNeverReplacesADifferentFileButReplacesAnIdenticalOne) {
  std::string p = file("doc.txt", "the quarantined text");
  const std::string md5 = md5Of(p);
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info()));

  // The path is occupied by different content, so the restore has to fail and keep both this file
  // and the row for a later try.
  writeFile(p, "a newer file the user wrote");
  EXPECT_FALSE(manager_->restoreQuarantineFile(p, md5));
  EXPECT_EQ(readFile(p), "a newer file the user wrote");
  EXPECT_EQ(records().size(), 1u);

  fsys::remove(p);
  // A directory at the path is refused as well, even though it is empty.
  fsys::create_directory(p);
  EXPECT_FALSE(manager_->restoreQuarantineFile(p, md5));
  EXPECT_TRUE(fsys::is_directory(p));
  fsys::remove(p);

  // With the same bytes already in place nothing can be lost, so the restore may go ahead. The
  // mode is changed first to show that the recorded one is put back.
  writeFile(p, "the quarantined text");
  ::chmod(p.c_str(), 0666);
  EXPECT_TRUE(manager_->restoreQuarantineFile(p, md5));
  EXPECT_EQ(readFile(p), "the quarantined text");
  EXPECT_EQ(modeOf(p), 0644u);  // the recorded permissions are applied again
  EXPECT_EQ(records().size(), 0u);
}

TEST_F(QuarantineStoreTest, RestoreRefusesASymlinkInTheDestinationsParents) {
  std::string p = file("folder/inner/f.bin", "linked away");
  const std::string md5 = md5Of(p);
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info()));
  // The user swaps the folder for a link to a place they should not be able to write.
  std::string target = root_ + "/System";
  fsys::create_directories(target + "/inner");
  // The parent folder becomes a link, so the path text still matches the row but now leads to
  // another directory.
  fsys::remove_all(home_ + "/folder");
  fsys::create_directory_symlink(target, home_ + "/folder");

  EXPECT_FALSE(manager_->restoreQuarantineFile(p, md5));
  // Checking the link's target shows that nothing was written through it, not even a temporary.
  EXPECT_TRUE(fsys::is_empty(target + "/inner"));
  EXPECT_EQ(records().size(), 1u);

  // Put right, the restore works.
  fsys::remove(home_ + "/folder");
  fsys::create_directories(home_ + "/folder/inner");
  EXPECT_TRUE(manager_->restoreQuarantineFile(p, md5));
  EXPECT_EQ(readFile(p), "linked away");
}

TEST_F(QuarantineStoreTest, RestoreNeverSetsTheSetIdBits) {
  // Mode 06755 is the set-user-ID and set-group-ID bits, 06000, on top of 0755.
  std::string p = file("tool", "#!/bin/sh\n", 06755);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Confirms that the file really carries both bits before the move; otherwise the final check
  // could pass without testing anything.
  ASSERT_EQ(st.st_mode & 06000, mode_t(06000));
  const std::string md5 = md5Of(p);
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info()));
  ASSERT_TRUE(manager_->restoreQuarantineFile(p, md5));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The restored mode is 06755 without 06000, which is 0755, so the ordinary permissions survive.
  EXPECT_EQ(st.st_mode & 07777, mode_t(0755));
}

// The steps a quarantine passes through, from the fault seam.
std::vector<std::string>& seenPoints() {
  // Static because the hook captures nothing and needs somewhere to write. The list outlives a
  // single move, so it is cleared before each case.
  static std::vector<std::string> points;
  return points;
}

TEST_F(QuarantineStoreTest, AnIntactStoredCopyIsCheckedFirstAndNotEncryptedAgain) {
  AGQuarantineManager::setFaultHook([](const char* point) { seenPoints().push_back(point); });
  // An ASSERT that fails returns from the test at once; the destructor still runs then, so the
  // hook does not leak into later tests.
  struct Reset {
    ~Reset() { AGQuarantineManager::setFaultHook(nullptr); }
  } reset;
  const std::string content(3 << 20, 'q');  // large enough for the encryption's pipeline
  std::string a = file("a.bin", content);
  const std::string md5 = md5Of(a);
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(a, info()));
  // The first move does write a copy, which proves that this point is reported and gives meaning
  // to its absence in the cases below.
  EXPECT_NE(std::find(seenPoints().begin(), seenPoints().end(), "add.storedWritten"), seenPoints().end());
  const auto stored = readFile(storedPathOf(md5));

  // The same bytes again, at the same path and (as a detection with its digest) at another.
  struct Case {
    const char* name;
    std::string path;
    // Selects the overload that is handed a digest from the detection; otherwise the manager is
    // called without one.
    bool withDigest;
  } cases[] = {{"same path", a, false}, {"other path, digest of the detection", home_ + "/b.bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.path, content);
    seenPoints().clear();
    ASSERT_TRUE(c.withDigest ? manager_->moveToQuarantineWithFilePath(c.path, info(), md5)
                             : manager_->moveToQuarantineWithFilePath(c.path, info()));
    // The stored copy must not be written again, yet the move must still reach its commit, since
    // the row has to be refreshed or added.
    EXPECT_EQ(std::find(seenPoints().begin(), seenPoints().end(), "add.storedWritten"), seenPoints().end());
    EXPECT_NE(std::find(seenPoints().begin(), seenPoints().end(), "add.committed"), seenPoints().end());
    EXPECT_FALSE(fsys::exists(c.path));
    EXPECT_EQ(readFile(storedPathOf(md5)), stored);
  }
  // The repeated path refreshed its existing row and the other path added one, which makes two.
  EXPECT_EQ(records().size(), 2u);
  for (const auto& c : cases) {
    ASSERT_TRUE(manager_->restoreQuarantineFile(c.path, md5));
    EXPECT_EQ(readFile(c.path), content);
  }
}

TEST_F(QuarantineStoreTest, PlacesOfTheStoreMustBelongToTheDaemon) {
  // A world-writable support folder the daemon made (careless umask) is repaired; a database file
  // of another user is refused, and with it the whole store.
  manager_.reset();
  ::chmod(support_.c_str(), 0777);
  // Cuts the last component, so "/a/b" becomes "/a".
  const std::string above = support_.substr(0, support_.rfind('/'));  // the folder that holds it
  ::chmod(above.c_str(), 0777);
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  ASSERT_TRUE(manager_->start().ok());
  ASSERT_TRUE(manager_->started());
  struct stat st {};
  ASSERT_EQ(::stat(support_.c_str(), &st), 0);
  // 0022 is the write bit for group and others. Mode 0777 has both set, and after the start
  // neither may remain, here or in the folder above.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  ASSERT_EQ(::stat(above.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // The repair of the folder modes has been checked by now; what follows needs to change a file's
  // owner.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  manager_.reset();
  // The manager is gone before the owner changes, so the next start is the one that meets the
  // foreign database file.
  ASSERT_EQ(::chown((support_ + "/AGQuarantineManager.db").c_str(), 4321, 4321), 0);
  platform::log::Capture logs;
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  platform::Status started = manager_->start();
  EXPECT_FALSE(manager_->started());
  EXPECT_TRUE(logs.contains("the quarantine database is refused"));
  // The start says why, for the daemon's log of the parts that did not start.
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().localizedDescription().find("the quarantine database is refused"), std::string::npos)
      << started.error().localizedDescription();
  std::string p = file("x.bin", "stays");
  // A refused store must also refuse to take files, because deleting an original without a usable
  // database would lose it.
  EXPECT_FALSE(manager_->moveToQuarantineWithFilePath(p, info()));
  EXPECT_EQ(readFile(p), "stays");
}

TEST_F(QuarantineStoreTest, UnusableInputsFailAndLeaveEverythingInPlace) {
  std::string keep = file("keep.bin", "keep me");
  // One row exists beforehand, so the later counts can reveal a lost row as well as an added one.
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(keep, info()));
  const auto before = records();

  std::string dir = home_ + "/adir";
  fsys::create_directory(dir);
  std::string target = file("target.bin", "target");
  std::string link = home_ + "/link.bin";
  fsys::create_symlink(target, link);
  std::string fifo = home_ + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so the refusal also has to
  // come without waiting for one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& p : {home_ + "/missing.bin", dir, link, fifo, std::string(), std::string("relative/x")}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(manager_->moveToQuarantineWithFilePath(p, info()));
  }
  EXPECT_TRUE(fsys::is_directory(dir));
  EXPECT_TRUE(fsys::is_symlink(link));
  // Neither the link nor the file it points to may be touched.
  EXPECT_EQ(readFile(target), "target");
  EXPECT_EQ(records().size(), before.size());

  // No row matches this path and digest, and that is reported as failure, not as a successful
  // operation on nothing.
  EXPECT_FALSE(manager_->restoreQuarantineFile(home_ + "/nothing", "00"));
  EXPECT_FALSE(manager_->deleteQuarantineFile(home_ + "/nothing", "00"));
  EXPECT_EQ(records().size(), before.size());
}

// The one line of a failed quarantine says why the file stayed, and the store keeps no temporary
// of it (the last case fails after its stored copy was written).
TEST_F(QuarantineStoreTest, AFailedQuarantineLogsItsCauseInOneLine) {
  std::string dir = home_ + "/adir";
  fsys::create_directory(dir);
  std::string link = home_ + "/link.bin";
  fsys::create_symlink(file("target.bin", "target"), link);
  std::string changed = file("changed.bin", "not what was detected");
  // The digest belongs to a different file, which imitates content that changed between detection
  // and quarantine.
  const std::string otherDigest = md5Of(file("other.bin", "what was detected"));
  const struct {
    std::string path;
    std::string cause;
    // Null means that the case calls the overload without a digest.
    const std::string* detected;
  } cases[] = {
      {home_ + "/missing.bin", "cannot open the file: " + std::string(std::strerror(ENOENT)), nullptr},
      {link, "cannot open the file: " + std::string(std::strerror(ELOOP)), nullptr},
      {dir, "not a regular file", nullptr},
      {"relative/x", "cannot open the folder of the file safely", nullptr},
      {"", "no path", nullptr},
      {changed, "the file opened is not the one detected", &otherDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::log::Capture logs;
    EXPECT_FALSE(c.detected ? manager_->moveToQuarantineWithFilePath(c.path, info(), *c.detected)
                            : manager_->moveToQuarantineWithFilePath(c.path, info()));
    // The path is quoted as it was given, so the empty one must log "move file to quarant
    // failed[]: no path".
    EXPECT_TRUE(logs.contains("move file to quarant failed[" + c.path + "]: " + c.cause));
  }
  EXPECT_EQ(readFile(changed), "not what was detected");
  EXPECT_TRUE(fsys::is_empty(support_ + "/Quarantine"));
}

TEST_F(QuarantineStoreTest, AFailedRestoreLogsItsCauseInOneLine) {
  // Each case quarantines its own file, spoils one thing the restore depends on, and expects the
  // restore to fail, keep the row and name that cause.
  const struct {
    const char* name;
    // Receives both the original path and the stored copy's path, and each case spoils one of the
    // two sides.
    std::function<void(const std::string& path, const std::string& stored)> spoil;
    // Matched as a substring, so a cause may stop before a part that varies, such as the digest
    // actually found.
    std::string cause;
  } cases[] = {
      {"damaged.bin", [](const std::string&, const std::string& stored) { writeFile(stored, "garbage"); },
       "隔离区文件md5与数据库记录不匹配，无法进行恢复操作! the stored copy's digest is "},
      {"gone.bin", [](const std::string&, const std::string& stored) { fsys::remove(stored); },
       "隔离区文件md5与数据库记录不匹配，无法进行恢复操作! the stored copy cannot be opened: " +
           std::string(std::strerror(ENOENT))},
      {"taken.bin", [](const std::string& path, const std::string&) { writeFile(path, "a newer file"); },
       "another file now stands at the original path"},
      {"folder.bin", [](const std::string& path, const std::string&) { fsys::create_directory(path); },
       "another item, not a file, now stands at the original path"},
      {"sub/linked.bin",
       [this](const std::string&, const std::string&) {
         fsys::remove_all(home_ + "/sub");
         fsys::create_directory_symlink(root_, home_ + "/sub");
       },
       "the folder of the original cannot be opened safely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the content, so no two cases share a stored copy and spoiling one
    // cannot affect another.
    std::string p = file(c.name, std::string("content of ") + c.name);
    const std::string md5 = md5Of(p);
    ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info()));
    // Spoiling comes after the move and before the capture, so the captured lines are those of the
    // restore.
    c.spoil(p, storedPathOf(md5));
    platform::log::Capture logs;
    EXPECT_FALSE(manager_->restoreQuarantineFile(p, md5));
    EXPECT_TRUE(logs.contains("restore of " + p + " failed: " + c.cause));
  }
  // Five cases ran and five rows must remain, one for each failed restore.
  EXPECT_EQ(records().size(), std::size(cases));
}

TEST_F(QuarantineStoreTest, StoreFolderTakenByAFileFailsEveryAddAndKeepsTheOriginal) {
  manager_.reset();
  fsys::remove_all(support_ + "/Quarantine");
  // A plain file now has the name that the store needs for its folder.
  writeFile(support_ + "/Quarantine", "not a folder");
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  // The start succeeds regardless; the problem appears when a file is to be added.
  ASSERT_TRUE(manager_->start().ok());
  std::string p = file("x.bin", "stays");
  platform::log::Capture logs;
  EXPECT_FALSE(manager_->moveToQuarantineWithFilePath(p, info()));
  EXPECT_TRUE(logs.contains("隔离区目录名被文件占用无法创建隔离区目录"));
  EXPECT_EQ(readFile(p), "stays");
  EXPECT_EQ(manager_->countOfRecords(), 0u);
}

TEST_F(QuarantineStoreTest, NotStartedRefusesAndCountReportsFailureNotZero) {
  AGQuarantineManager idle(sender_, root_ + "/nonexistent-file-as-parent/x");
  // The parent of this manager's folder is a regular file, so the folder cannot exist, and start
  // is not called on it either.
  writeFile(root_ + "/nonexistent-file-as-parent", "a file where a folder should be");
  std::string p = file("y.bin", "stays");
  EXPECT_FALSE(idle.moveToQuarantineWithFilePath(p, info()));
  EXPECT_EQ(readFile(p), "stays");
  // An empty optional keeps "could not count" apart from a store that really holds zero records.
  EXPECT_EQ(idle.countOfRecords(), std::nullopt);
  EXPECT_FALSE(idle.started());
}

TEST_F(QuarantineStoreTest, TheKeyNeverAppearsInLogsOrDescriptions) {
  // The capture begins before the move, so it covers the lines of both the quarantine and the
  // restore.
  platform::log::Capture logs;
  std::string p = file("secret.doc", "private");
  const std::string md5 = md5Of(p);
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info()));
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  const std::string key = rows[0].encryptParam;
  // The row itself carries the 16-byte key, so description() has to leave it out. The size check
  // also makes sure that there is something to search for.
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(rows[0].description().find(key), std::string::npos);
  ASSERT_TRUE(manager_->restoreQuarantineFile(p, md5));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(QuarantineStoreTest, ConcurrentOperationsKeepTheStoreConsistent) {
  // Thirty files in all. An odd i gives content such as "shared 1", which recurs in all six
  // threads, while an even i gives content of its own, such as "own 204" for t = 2 and i = 4.
  constexpr int kThreads = 6, kPerThread = 5;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      // Half the files share content across threads, so the same stored file is reached at once.
      paths.push_back(file("c/" + std::to_string(t) + "_" + std::to_string(i),
                           i % 2 ? "shared " + std::to_string(i) : "own " + std::to_string(t * 100 + i)));
  std::vector<std::thread> threads;
  // The threads just count failures; the checks run on the main thread after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        if (!manager_->moveToQuarantineWithFilePath(paths[size_t(t * kPerThread + i)], info())) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Shared content still gets a row for each path, so 6 * 5 = 30 rows are expected even though
  // fewer copies are stored.
  EXPECT_EQ(manager_->countOfRecords(), uint64_t(kThreads * kPerThread));

  // Restore everything from several threads at once: each comes back exactly.
  auto rows = records();
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread steps by the thread count from its own index, so thread 0 restores rows 0, 6,
      // 12, 18 and 24, and no row is given to two threads.
      for (size_t i = size_t(t); i < rows.size(); i += kThreads)
        if (!manager_->restoreQuarantineFile(rows[i].origPath, rows[i].origMd5)) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (size_t k = 0; k < paths.size(); ++k) {
    // Reverses the index used when the files were made: k = 17 gives t = 3 and i = 2, so the
    // content must be "own 302".
    int t = int(k) / kPerThread, i = int(k) % kPerThread;
    EXPECT_EQ(readFile(paths[k]), i % 2 ? "shared " + std::to_string(i) : "own " + std::to_string(t * 100 + i));
  }
  // A shared copy must survive until the last of its rows is restored, whichever thread does that,
  // and then be gone.
  EXPECT_TRUE(fsys::is_empty(support_ + "/Quarantine"));
}

TEST(QuaranFileRecordMapping, RefusesSubclasses) {
  // The subclass adds no members, so its type alone causes the mapping to throw.
  struct Derived : QuaranFileRecord {};
  EXPECT_THROW(QuaranFileRecord::objectRelationalMappingForLodestore(typeid(Derived)), OrmInheritanceError);
  // The count and the two ends pin the list of properties, so adding or reordering one has to be
  // matched here.
  EXPECT_EQ(QuaranFileRecord::AllProperties().size(), 11u);
  EXPECT_EQ(QuaranFileRecord::AllProperties().front(), "origPath");
  EXPECT_EQ(QuaranFileRecord::AllProperties().back(), "addTime");
  EXPECT_EQ(QuaranFileRecord::encryptParamProperty().name, "encryptParam");
  EXPECT_TRUE(QuaranFileRecord::PropertyNamed("origAttrs"));
  EXPECT_FALSE(QuaranFileRecord::PropertyNamed("nope"));
}

TEST(QuaranFileRecordMapping, RowRoundTripKeepsDatesAndAttributes) {
  QuaranFileRecord r;
  r.origPath = "/a'b";
  r.origMd5 = "m";
  // The quarter second has an exact binary form, so the times can be compared for equality after
  // the round trip.
  r.addTime = platform::Date::fromUnix(1700000000.25);
  r.origAttrs = platform::Dictionary{{"NSFilePosixPermissions", platform::Value(uint16_t(0640))},
                                     {"NSFileModificationDate", platform::Value(platform::Date::fromUnix(1.5e9))}};
  // Goes through the row form without a database, which keeps the test to the conversion itself.
  auto back = QuaranFileRecord::fromRow(r.toRow());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->origPath, r.origPath);
  EXPECT_EQ(back->addTime.unixSeconds(), r.addTime.unixSeconds());
  ASSERT_TRUE(back->origAttrs);
  // Compares the dictionaries by value, so both the number and the date must come back equal.
  EXPECT_TRUE(*back->origAttrs == *r.origAttrs);
}

TEST(AGDetectionRegistryTest, RecordsCanonicalPathsAndChecksTheMd5) {
  AGDetectionRegistry reg;
  // Recorded with a "." component and a doubled slash, yet the lookups below use
  // "/Users/u/Downloads/x.exe", so the registry has to normalize the path.
  reg.recordDetection("/Users/u/./Downloads//x.exe", "aa");
  EXPECT_TRUE(reg.isDetection("/Users/u/Downloads/x.exe", "aa"));
  EXPECT_FALSE(reg.isDetection("/Users/u/Downloads/x.exe", "bb"));
  // An empty digest in the question is not a wildcard when the detection was recorded with one.
  EXPECT_FALSE(reg.isDetection("/Users/u/Downloads/x.exe", ""));
  EXPECT_FALSE(reg.isDetection("/etc/passwd", "aa"));
  // The reverse case: a detection recorded without a digest matches its path whatever digest is
  // asked about.
  reg.recordDetection("/no/md5", "");
  EXPECT_TRUE(reg.isDetection("/no/md5", "anything"));
  // The clean spelling removes the entry that was recorded under the untidy one.
  reg.forget("/Users/u/Downloads/x.exe");
  EXPECT_FALSE(reg.isDetection("/Users/u/Downloads/x.exe", "aa"));
}

}  // namespace
