// A quarantine killed at any of its steps leaves either the original file or a restorable stored
// copy with its row. The quarantine runs in a separate program that kills itself with SIGKILL at
// the step named in its environment; the store is then opened again here and examined.
#include <signal.h>
#include "aegiron_build_paths.h"
#include <spawn.h>
#include <sys/wait.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/tests/QuarantineTestSupport.h"
#include "platform/log/Log.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

#include <fstream>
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
  // Opening the store again cleared any half-written copy.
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
};

size_t storedCopies(const std::string& support) {
  size_t n = 0;
  if (fsys::exists(support + "/Quarantine"))
    for (const auto& e : fsys::directory_iterator(support + "/Quarantine")) n += e.path().filename().string()[0] != '.';
  return n;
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
    auto records = manager.allRecords();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    for (const auto& [path, content] : s.files) {
      std::string md5;
      for (const auto& r : *records)
        if (r.origPath == path) md5 = r.origMd5;
      ASSERT_TRUE(manager.restoreQuarantineFile(path, md5)) << path;
      EXPECT_EQ(readFile(path), content);
    }
  }
}

// A damaged database is kept aside with a log line, a new one takes its place, and not one stored
// copy is removed for want of a row.
TEST(QuarantineDurability, ADamagedDatabaseIsKeptAsideAndTheStoredCopiesStay) {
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
    EXPECT_TRUE(logs.contains("the quarantine database is damaged")) << c.name;
    bool keptAside = false;
    for (const auto& e : fsys::directory_iterator(s.support))
      keptAside = keptAside || e.path().filename().string().rfind("AGQuarantineManager.db.damaged-", 0) == 0;
    EXPECT_TRUE(keptAside);
    EXPECT_EQ(storedCopies(s.support), copies);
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
