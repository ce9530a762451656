// A quarantine killed at any of its steps leaves either the original file or a restorable stored
// copy with its row. The quarantine runs in a separate program that kills itself with SIGKILL at
// the step named in its environment; the store is then opened again here and examined.
#include <signal.h>
#include "aegiron_build_paths.h"
#include <spawn.h>
#include <sys/wait.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGStoredCopyRecord.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/tests/QuarantineTestSupport.h"
#include "platform/log/Log.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

#include <fstream>
#include <set>
#include <functional>

extern char** environ;

namespace {

using namespace quartest;
namespace fsys = std::filesystem;

// Runs the probe; returns its wait status.
int runProbe(const std::string& support, const std::string& file, const std::string& crashAt,
             const char* mode = nullptr) {
  std::string probe = std::string(AEGIRON_BINARY_DIR) + "/bin/quarantine_crashprobe";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("AG_QUARANTINE_CRASH_AT=", 0) != 0) env.push_back(*e);
  if (!crashAt.empty()) env.push_back("AG_QUARANTINE_CRASH_AT=" + crashAt);
  std::vector<char*> envp, argv = {probe.data(), const_cast<char*>(support.c_str()), const_cast<char*>(file.c_str()),
                                          const_cast<char*>(mode), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void expectEveryCopyHasARow(AGQuarantineManager& manager, const std::string& support);

class QuarantineCrashTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    root_ = platform::testing::makeTempFolder("quarantine-crash");
  }
  void TearDown() override { fsys::remove_all(root_); }
  std::string root_;
};

TEST_P(QuarantineCrashTest, KilledAtAStepLeavesTheOriginalOrARestorableCopy) {
  const std::string support = root_ + "/support";
  const std::string original = platform::root::under(root_, "/Users/u/Downloads/infected.bin");
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "infected block " + std::to_string(i) + "\n";
  writeFile(original, content);
  const std::string md5 = FileDigest::ofFile(original).value();

  int status = runProbe(support, original, GetParam());
  ASSERT_TRUE(WIFSIGNALED(status)) << "the probe did not reach " << GetParam() << " (status " << status << ")";
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  RecordingSender sender;
  AGQuarantineManager manager(sender, support);
  ASSERT_TRUE(manager.start().ok());
  ASSERT_TRUE(manager.started());
  auto records = manager.allRecords();
  ASSERT_TRUE(records);
  // Opening the store again cleared any half-written copy, and finished or removed a copy whose
  // row never committed.
  expectEveryCopyHasARow(manager, support);
  if (fsys::exists(support + "/Quarantine")) {
    for (const auto& e : fsys::directory_iterator(support + "/Quarantine")) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
  if (fsys::exists(original)) {
    EXPECT_EQ(readFile(original), content);
    // A row committed before the original went is still a good copy; take it back out.
    if (!records->empty()) {
      ASSERT_TRUE(manager.deleteQuarantineFile(original, md5));
    }
    return;
  }
  // The original is gone: its row and stored copy must bring it back.
  ASSERT_EQ(records->size(), 1u);
  ASSERT_TRUE(manager.restoreQuarantineFile(original, md5));
  EXPECT_EQ(readFile(original), content);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, QuarantineCrashTest, ::testing::ValuesIn(AGQuarantineManager::faultPoints()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST(QuarantineCrashProbe, ARestoreKilledMidwayLeavesNoTemporaryAfterTheNextStart) {
  std::string root = platform::testing::makeTempFolder("quarantine-crash");
  ASSERT_FALSE(root.empty());
  const std::string folder = platform::root::under(root, "/Users/u/Downloads"), original = folder + "/f.bin";
  writeFile(original, "restore me");
  ASSERT_EQ(runProbe(root + "/support", original, ""), 0);
  int status = runProbe(root + "/support", original, "restore.temporaryCreated", "restore");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& e : fsys::directory_iterator(folder)) n += e.path().filename().string()[0] == '.';
    return n;
  };
  ASSERT_EQ(leftovers(), 1u);  // the hidden temporary beside the destination
  {
    RecordingSender sender;
    AGQuarantineManager manager(sender, root + "/support");
    ASSERT_TRUE(manager.start().ok());
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_FALSE(fsys::exists(original));
    auto records = manager.allRecords();
    ASSERT_TRUE(records && records->size() == 1u);
    ASSERT_TRUE(manager.restoreQuarantineFile(original, records->front().origMd5));
  }
  EXPECT_EQ(readFile(original), "restore me");
  fsys::remove_all(root);
}

TEST(QuarantineCrashProbe, WithoutACrashTheProbeQuarantines) {
  std::string root = platform::testing::makeTempFolder("quarantine-crash");
  ASSERT_FALSE(root.empty());
  std::string original = root + "/f.bin";
  writeFile(original, "plain run");
  int status = runProbe(root + "/support", original, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fsys::exists(original));
  fsys::remove_all(root);
}

}  // namespace

namespace {

// Two files quarantined, each by a process killed once its file was gone: the database was never
// closed. What happens to the files beside the database file afterwards is up to each case.
struct KilledStore {
  std::string root = platform::testing::makeTempFolder("quarantine-durable");
  std::string support = root + "/support";
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::string db() const { return support + "/AGQuarantineManager.db"; }

  KilledStore() {
    for (const char* name : {"a.bin", "b.bin"}) {
      std::string path = platform::root::under(root, "/Users/u/Downloads") + "/" + name;
      std::string content;
      for (int i = 0; i < 3000; ++i) content += std::string(name) + " block " + std::to_string(i) + "\n";
      writeFile(path, content);
      files.emplace_back(path, content);
      int status = runProbe(support, path, "add.originalRemoved");
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      EXPECT_FALSE(fsys::exists(path));
    }
  }
  ~KilledStore() { fsys::remove_all(root); }

  // The store holds a row of each file, with its owner, and each comes back byte for byte.
  void expectEveryFileRestores(AGQuarantineManager& manager) const {
    auto records = manager.allRecords();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), files.size());
    for (const auto& [path, content] : files) {
      std::string md5;
      for (const auto& r : *records)
        if (r.origPath == path) md5 = r.origMd5;
      EXPECT_EQ(manager.ownerOfRecord(path, md5), ::geteuid());
      ASSERT_TRUE(manager.restoreQuarantineFile(path, md5)) << path;
      EXPECT_EQ(readFile(path), content);
    }
  }
};

// The stored copies (named by their content's digest), not their records nor temporaries.
std::set<std::string> storedCopyNames(const std::string& support) {
  std::set<std::string> out;
  if (fsys::exists(support + "/Quarantine"))
    for (const auto& e : fsys::directory_iterator(support + "/Quarantine")) {
      const std::string name = e.path().filename().string();
      if (name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos) out.insert(name);
    }
  return out;
}
size_t storedCopies(const std::string& support) { return storedCopyNames(support).size(); }

// Every stored copy is used by a row of the store.
void expectEveryCopyHasARow(AGQuarantineManager& manager, const std::string& support) {
  auto records = manager.allRecords();
  ASSERT_TRUE(records);
  std::set<std::string> used;
  for (const auto& r : *records) used.insert(r.quaranName);
  for (const auto& name : storedCopyNames(support)) EXPECT_TRUE(used.count(name)) << "a stored copy without a row: " << name;
}

}  // namespace

// Every committed row and key is in the database file itself: the store opened again finds both
// files and restores them byte for byte, whatever became of the -wal file, and from a backup of
// the database file alone.
TEST(QuarantineDurability, RowsAndKeysAreInTheDatabaseFileItself) {
  struct Case {
    const char* name;
    std::function<std::string(const KilledStore&)> afterwards;  // the support folder to start from
  } cases[] = {
      {"the -wal file removed",
       [](const KilledStore& s) {
         fsys::remove(s.db() + "-wal");
         fsys::remove(s.db() + "-shm");
         return s.support;
       }},
      {"the -wal file damaged",
       [](const KilledStore& s) {
         writeFile(s.db() + "-wal", std::string(64 * 1024, '\x5a'));
         fsys::remove(s.db() + "-shm");
         return s.support;
       }},
      {"a backup of the database file alone",
       [](const KilledStore& s) {
         const std::string restored = s.root + "/restored";
         fsys::create_directories(restored);
         fsys::copy(s.support + "/Quarantine", restored + "/Quarantine", fsys::copy_options::recursive);
         fsys::copy_file(s.db(), restored + "/AGQuarantineManager.db");
         return restored;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KilledStore s;
    const std::string support = c.afterwards(s);
    RecordingSender sender;
    AGQuarantineManager manager(sender, support);
    ASSERT_TRUE(manager.start().ok());
    ASSERT_TRUE(manager.started());
    s.expectEveryFileRestores(manager);
  }
}

// A damaged database is kept aside with a log line, a new one takes its place with the rows rebuilt
// from the records beside the stored copies, and every copy restores byte for byte.
TEST(QuarantineDurability, ADamagedDatabaseIsKeptAsideAndEveryStoredCopyStillRestores) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> damage;
  } cases[] = {
      {"truncated", [](const std::string& db) { fsys::resize_file(db, fsys::file_size(db) / 2); }},
      {"emptied", [](const std::string& db) { fsys::resize_file(db, 0); }},
      {"overwritten at its start",
       [](const std::string& db) {
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f << std::string(200, '\x11');
       }},
      {"removed",
       [](const std::string& db) {
         for (const char* suffix : {"", "-wal", "-shm"}) fsys::remove(db + suffix);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KilledStore s;
    {
      RecordingSender sender;
      AGQuarantineManager closing(sender, s.support);  // opened and closed: a clean database file
      ASSERT_TRUE(closing.start().ok());
    }
    const size_t copies = storedCopies(s.support);
    ASSERT_EQ(copies, 2u);
    c.damage(s.db());
    platform::log::Capture logs;
    RecordingSender sender;
    AGQuarantineManager manager(sender, s.support);
    ASSERT_TRUE(manager.start().ok());
    ASSERT_TRUE(manager.started());
    const bool removed = std::string(c.name) == "removed";
    EXPECT_EQ(logs.contains("the quarantine database is damaged"), !removed) << c.name;
    bool keptAside = false;
    for (const auto& e : fsys::directory_iterator(s.support))
      keptAside = keptAside || e.path().filename().string().rfind("AGQuarantineManager.db.damaged-", 0) == 0;
    EXPECT_EQ(keptAside, !removed);
    EXPECT_EQ(storedCopies(s.support), copies);
    EXPECT_TRUE(logs.contains("rebuilt 1 rows of the stored copy"));
    s.expectEveryFileRestores(manager);
    EXPECT_EQ(storedCopies(s.support), 0u);
    // The new database takes files as before.
    const std::string next = platform::root::under(s.root, "/Users/u/Downloads/next.bin");
    writeFile(next, "next content");
    const std::string md5 = FileDigest::ofFile(next).value();
    VirusInfo info;
    info.virusName = "Test";
    info.detectEngine = 2;
    ASSERT_TRUE(manager.moveToQuarantineWithFilePath(next, info));
    ASSERT_TRUE(manager.restoreQuarantineFile(next, md5));
    EXPECT_EQ(readFile(next), "next content");
  }
}

// A store written before records were kept beside the copies opens as it is, and its copies get
// their records at start: a later damage still loses nothing.
TEST(QuarantineDurability, AStoreWithoutRecordsGetsThemAtStart) {
  KilledStore s;
  std::vector<std::string> recordFiles;
  for (const auto& name : storedCopyNames(s.support))
    for (const auto& e : fsys::directory_iterator(s.support + "/Quarantine"))
      if (e.path().filename().string().rfind(name + "-", 0) == 0) recordFiles.push_back(e.path());
  ASSERT_EQ(recordFiles.size(), s.files.size());
  for (const auto& f : recordFiles) ASSERT_TRUE(fsys::remove(f));

  {
    RecordingSender sender;
    AGQuarantineManager manager(sender, s.support);
    ASSERT_TRUE(manager.start().ok());
    auto records = manager.allRecords();
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), s.files.size());
  }
  for (const auto& f : recordFiles) {
    EXPECT_TRUE(fsys::exists(f)) << f;
    EXPECT_EQ(fsys::status(f).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
  }
  fsys::resize_file(s.db(), 0);
  RecordingSender sender;
  AGQuarantineManager manager(sender, s.support);
  ASSERT_TRUE(manager.start().ok());
  s.expectEveryFileRestores(manager);
}

// A quarantine killed after its copy and record were written but before its row committed: at the
// next start the copy is removed when its original is still in place, and re-attached from its
// record when the original is gone; either way with a log line, and nothing is lost.
TEST(QuarantineDurability, ACopyWhoseRowNeverCommittedIsFinishedOrRemovedAtStart) {
  struct Case {
    const char* name;
    bool originalRemovedMeanwhile;
    const char* logged;
  } cases[] = {
      {"the original is still in place", false, "of a quarantine that never finished"},
      {"the original is gone", true, "re-attached 1 rows of the stored copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = platform::testing::makeTempFolder("quarantine-orphan");
    const std::string support = root + "/support", original = root + "/Users/u/Downloads/x.bin";
    std::string content;
    for (int i = 0; i < 2000; ++i) content += "orphan block " + std::to_string(i) + "\n";
    writeFile(original, content);
    int status = runProbe(support, original, "add.rowInserted");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(storedCopies(support), 1u);
    if (c.originalRemovedMeanwhile) fsys::remove(original);

    platform::log::Capture logs;
    RecordingSender sender;
    AGQuarantineManager manager(sender, support);
    ASSERT_TRUE(manager.start().ok());
    EXPECT_TRUE(logs.contains(c.logged));
    expectEveryCopyHasARow(manager, support);
    auto records = manager.allRecords();
    ASSERT_TRUE(records);
    if (c.originalRemovedMeanwhile) {
      ASSERT_EQ(records->size(), 1u);
      ASSERT_TRUE(manager.restoreQuarantineFile(original, (*records)[0].origMd5));
    } else {
      EXPECT_TRUE(records->empty());
      EXPECT_EQ(storedCopies(support), 0u);
      EXPECT_FALSE(fsys::exists(support + "/Quarantine/" +
                                AGStoredCopyRecord::fileName(FileDigest::ofFile(original).value(), original)));
    }
    EXPECT_EQ(readFile(original), content);
    fsys::remove_all(root);
  }
}
