// The key-value store and file persistence, under a temporary Application Support folder.
#include "crashreport/store/FNCDataManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crashreport/model/FNCWireModel.h"
#include "platform/archive/Archive.h"
#include "platform/log/Log.h"
#include "platform/testing/TempFolder.h"

using namespace fennic;
namespace sfs = std::filesystem;
using platform::Data;
using platform::Dictionary;

namespace {

// Not archivable: a plain object.
struct Opaque final : platform::Object {
  std::string className() const override { return "Opaque"; }
};

// Notes each notification in order. With a store it also reads the key back inside the handler, so
// readBack[i] is what a lookup gave at the moment seen[i] arrived. The store pointer is not owned,
// so the store must outlive the notifications.
struct Recorder final : FNCDataManagerKVOProtocol {
  explicit Recorder(FNCDataManager* store = nullptr) : store(store) {}
  void dataManagerNotifyValue(const Value& value, const std::string& key) override {
    seen.emplace_back(key, value);
    if (store) readBack.push_back(store->fetchValueForKey(key));
  }
  FNCDataManager* store;
  std::vector<std::pair<std::string, Value>> seen;
  std::vector<Value> readBack;
};

// Gives each test a temporary folder of its own. support_ is only a path here: unless a test
// creates it first, the store's constructor does. Two stores opened one after the other on
// support_ stand for two launches of the application.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-store");
    support_ = dir_ + "/Application Support";
  }
  // Runs after the test body's locals are gone, so a store held there has already waited for its
  // queued file operations before its folder disappears.
  void TearDown() override { sfs::remove_all(dir_); }
  std::unique_ptr<FNCDataManager> open() { return std::make_unique<FNCDataManager>(support_); }
  // Asking for the folder path also makes the folder, which lets a test write a file of its own at
  // the returned path.
  std::string storagePath(FNCDataManager& s) {
    return s.folderPathForPersistenceType(FNCPersistenceTypeKeyValue) + "/fennic-data-keyValueStorage";
  }
  // Decodes the storage file directly, so it shows what is on disk and not what the store
  // remembers. Call it after waitForFileOperations. A missing file, undecodable bytes and an
  // archive of something else all come back as an empty dictionary.
  Dictionary storedEntries(FNCDataManager& s) {
    std::ifstream in(storagePath(s), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    auto v = platform::archive::decode(b.data(), b.size(), {});
    return v.ok() && v->asDictionary() ? *v->asDictionary() : Dictionary();
  }
  std::string dir_, support_;
  platform::log::Capture log_;
};

std::optional<platform::Error> last(std::vector<std::optional<platform::Error>>& v) { return v.empty() ? std::nullopt : v.back(); }

TEST_F(Store, MemoryHidesPersistentUntilTheNextLaunch) {
  {
    auto s = open();
    s->persistValue(Value("disk"), "k");
    s->saveValue(Value("memory"), "k");
    EXPECT_EQ(s->fetchStringForKey("k"), "memory");
    // Both entries exist under "k" now, but only the first has a file write; once that is
    // finished, the inner scope ends and the memory entry goes with its store.
    s->waitForFileOperations();
  }
  auto s = open();
  EXPECT_EQ(s->fetchStringForKey("k"), "disk");
  EXPECT_EQ(s->fetchStringForKey("missing"), "");
  // A key that is not a string is no error for a lookup: it simply finds nothing.
  EXPECT_TRUE(s->fetchValueForKey(Value(int32_t(3))).isNull());
  // The trailing slash counts in this comparison, and other tests rely on it by appending a name
  // straight to the root path.
  EXPECT_EQ(sfs::path(s->fennicRootFilePath()), sfs::path(support_ + "/com.veltrano.fennic/v1/FNCDataManager/"));
}

// The cases share one store, so their order matters: "o" is refused as a persistent entry before
// it is accepted in memory, and "p" is written before a null value removes it.
TEST_F(Store, RefusalsAndRemovals) {
  auto s = open();
  std::vector<std::optional<platform::Error>> results;
  auto record = [&](const std::optional<platform::Error>& e) { results.push_back(e); };
  struct Case {
    Value value, key;
    bool persistent;
    const char* error;  // nullptr: accepted
  };
  const Value opaque(platform::ObjectRef(std::make_shared<Opaque>()));
  const Case cases[] = {
      {Value("v"), Value(), true, "invalid arguments"},
      {Value("v"), Value(int32_t(1)), false, "key must be type of NSString"},
      {opaque, Value("o"), true, "value must conforms to NSCoding Protocol if persistence required"},
      {opaque, Value("o"), false, nullptr},
      {Value("gone"), Value("p"), true, nullptr},
      {Value(), Value("p"), true, nullptr},
  };
  for (const Case& c : cases) {
    results.clear();
    s->saveValue(c.value, c.key, c.persistent, record);
    // A persistent write completes on the file queue, so results may be read only after this wait.
    // Clearing it before each case makes the count below mean one completion per write.
    s->waitForFileOperations();
    ASSERT_EQ(results.size(), 1u) << c.key.description();
    if (c.error) {
      ASSERT_TRUE(results[0]);
      EXPECT_EQ(results[0]->localizedDescription(), c.error);
      EXPECT_EQ(results[0]->domain, "com.veltrano.fennic.error");
      EXPECT_EQ(results[0]->code, 100);
    } else {
      EXPECT_FALSE(results[0]) << results[0]->description();
    }
  }
  EXPECT_FALSE(s->fetchValueForKey("o").isNull());  // the memory write of the same object stored it
  EXPECT_TRUE(s->fetchValueForKey("p").isNull());
  EXPECT_FALSE(storedEntries(*s).contains("p"));  // the file was rewritten without it
}

// Each persistent write puts a snapshot of all persistent entries in the file. The file queue
// keeps them in order, so the snapshot with eight entries lands last; if an earlier one could
// overtake it, keys would be missing at the next launch.
TEST_F(Store, QuickPersistentWritesLeaveTheLastSnapshot) {
  {
    auto s = open();
    for (int i = 0; i < 8; ++i) s->persistValue(Value(int32_t(i)), "key" + std::to_string(i));
    s->waitForFileOperations();
    EXPECT_EQ(storedEntries(*s).size(), 8u);
  }
  auto s = open();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s->fetchValueForKey("key" + std::to_string(i)).int64Value(), i);
}

TEST_F(Store, SubscribersAreToldAfterTheWrite) {
  auto s = open();
  auto r = std::make_shared<Recorder>(s.get());
  auto other = std::make_shared<Recorder>();
  EXPECT_TRUE(s->addSubscriber(r, "k"));
  // A repeated subscription is reported as success but adds nothing: the three writes below give
  // three notifications, not six.
  EXPECT_TRUE(s->addSubscriber(r, "k"));  // once only
  EXPECT_TRUE(s->addSubscriber(other, "other"));
  EXPECT_FALSE(s->addSubscriber(nullptr, "k"));
  EXPECT_FALSE(s->addSubscriber(r, ""));
  s->saveValue(Value("a"), "k");
  s->saveValue(Value("a"), "k");  // unchanged: told again
  s->persistValue(Value("b"), "k");
  // No wait is needed, even for the persistent write: handlers have run on this thread by the time
  // each call returns.
  ASSERT_EQ(r->seen.size(), 3u);
  EXPECT_EQ(r->readBack[0], Value("a"));  // the handler reads the value it was told of
  EXPECT_EQ(r->readBack[2], Value("a"));  // the memory entry still hides the persistent one
  EXPECT_EQ(r->seen[2].second, Value("b"));
  EXPECT_TRUE(other->seen.empty());
  EXPECT_EQ(s->kvoModelForKey("k")->subscribers.size(), 1u);

  EXPECT_TRUE(s->addSubscriber(r, "other"));
  EXPECT_TRUE(s->removeSubscriber(r, std::string("k")));
  // A key's model goes away with its last subscriber, which is why removing the same subscriber
  // again returns false.
  EXPECT_FALSE(s->kvoModelForKey("k"));
  EXPECT_FALSE(s->removeSubscriber(r, std::string("k")));
  // Without a key the subscriber is taken out of every model; here only "other" still has it, and
  // the second subscriber of that key must remain.
  EXPECT_TRUE(s->removeSubscriber(r, std::nullopt));
  EXPECT_FALSE(s->isSubscriber(r, "other"));
  EXPECT_TRUE(s->isSubscriber(other, "other"));
  s->waitForFileOperations();
}

TEST_F(Store, BatchStopsAtTheFirstRefusalAndCompletesOnce) {
  auto s = open();
  auto r = std::make_shared<Recorder>();
  s->addSubscriber(r, "first");
  std::vector<std::optional<platform::Error>> results;
  // The walk follows this order: "first" is written and announced, "second" cannot be archived and
  // ends the walk, "third" is never reached.
  Dictionary batch{{Value("first"), Value(int32_t(1))},
                   {Value("second"), Value(platform::ObjectRef(std::make_shared<Opaque>()))},
                   {Value("third"), Value(int32_t(3))}};
  s->batchSave(Value(batch), true, [&](const std::optional<platform::Error>& e) { results.push_back(e); });
  s->waitForFileOperations();
  // One call for the whole batch, carrying the error, although one entry was written before it.
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(last(results));
  EXPECT_EQ(results[0]->localizedDescription(), "value must conforms to NSCoding Protocol if persistence required");
  EXPECT_EQ(s->fetchValueForKey("first").int64Value(), 1);
  EXPECT_TRUE(s->fetchValueForKey("third").isNull());
  EXPECT_EQ(r->seen.size(), 1u);
  EXPECT_TRUE(storedEntries(*s).contains("first"));  // the entries before the refusal are persisted

  results.clear();
  s->batchSave(Value("not a dictionary"), true, [&](const std::optional<platform::Error>& e) { results.push_back(e); });
  // A wrong argument is reported before batchSave returns, so there is nothing to wait for. The
  // memory batch below completes in the same way.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->localizedDescription(), "dict must be NSDictionary");
  results.clear();
  s->batchSave(Value(Dictionary{{Value("m"), Value(int32_t(5))}}), false,
               [&](const std::optional<platform::Error>& e) { results.push_back(e); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
}

TEST_F(Store, CorruptStorageFileIsToleratedAndReported) {
  {
    auto s = open();
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next store opens it.
    std::ofstream(storagePath(*s), std::ios::binary) << "\x01\x02garbage\xFF";
  }
  auto s = open();
  EXPECT_TRUE(s->fetchValueForKey("anything").isNull());
  EXPECT_TRUE(log_.contains("stored entries unreadable"));
  s->persistValue(Value("x"), "k");
  s->waitForFileOperations();
  EXPECT_EQ(storedEntries(*s).size(), 1u);  // the next write replaced the file
}

TEST_F(Store, StorageWriteFailuresAreReported) {
  auto s = open();
  // "SettingData" is the folder of the key-value file. With a plain file under that name the
  // folder cannot be made, so the storage write has to fail.
  std::string folder = s->fennicRootFilePath() + "SettingData";
  { std::ofstream(folder) << "a file where the folder belongs"; }
  std::vector<std::optional<platform::Error>> results;
  s->saveValue(Value("v"), Value("k"), true, [&](const std::optional<platform::Error>& e) { results.push_back(e); });
  s->waitForFileOperations();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->localizedDescription(), "error while writing data");
  EXPECT_TRUE(log_.contains("[Fennic][Error] error while writing data : "));
  EXPECT_EQ(s->fetchStringForKey("k"), "v");  // the entry stays in memory
}

// Follows a package through its life: persistObj reports the file name, the test stores that name
// under a key, and fetching and deleting then find the file through the key and the type.
TEST_F(Store, PackageFilesByKey) {
  auto s = open();
  // The switch is shared by all stores of the process. It has to be on for the debug line checked
  // further down, and is turned off again at the end.
  FNCDataManager::setDebugLogEnabled(true);
  auto pkg = FNCExceptionUploadPackage::object();
  auto report = FNCExceptionUpload::object();
  report->expName = "SIGSEGV";
  pkg->list = arrayOf(std::vector<std::shared_ptr<FNCExceptionUpload>>{report});
  std::optional<std::string> written;
  bool ok = false;
  s->persistObj(Value(platform::ObjectRef(pkg)), FNCPersistenceTypeCrash, false,
                [&](const std::optional<std::string>& name, bool success) { written = name, ok = success; });
  s->waitForFileOperations();
  ASSERT_TRUE(ok);
  EXPECT_EQ(written, "fennic-data-CrashData");
  // Only the file name is stored, not a path; the type passed with the key supplies the folder.
  s->persistValue(Value(*written), "crashFile");
  auto back = s->fetchObjWithKey("crashFile", FNCPersistenceTypeCrash).objectAs<FNCExceptionUploadPackage>();
  ASSERT_TRUE(back);
  EXPECT_EQ(objectsIn<FNCExceptionUpload>(back->list).at(0)->expName, "SIGSEGV");
  EXPECT_EQ(s->allCrashFileURL().size(), 1u);

  s->deleteFileWithKey("crashFile", FNCPersistenceTypeCrash, false);
  s->waitForFileOperations();
  EXPECT_TRUE(s->fetchObjWithKey("crashFile", FNCPersistenceTypeCrash).isNull());
  EXPECT_EQ(s->fetchStringForKey("crashFile"), "fennic-data-CrashData");  // the entry stays
  s->deleteFileWithKey("crashFile", FNCPersistenceTypeCrash, false);  // the file is gone: success all the same
  s->waitForFileOperations();
  EXPECT_TRUE(log_.contains("[Fennic][Debug] Successfully deleted file at path"));

  // The starting values are the opposite of what is expected, so the completion itself must have
  // set them. success ends false only if the call reported failure and also gave no name.
  bool called = false, success = true;
  s->deleteFileWithKey("noSuchKey", FNCPersistenceTypeCrash, false,
                       [&](const std::optional<std::string>& name, bool okay) { called = true, success = okay || name; });
  // With no name under the key nothing is queued, and the completion has run before the call
  // returns.
  EXPECT_TRUE(called);
  EXPECT_FALSE(success);

  std::string keep = s->fennicRootFilePath() + "keep.txt";
  { std::ofstream(keep) << "x"; }
  s->deleteFileAtPath(keep);
  s->waitForFileOperations();
  EXPECT_TRUE(sfs::exists(keep));  // no "fennic-data-" in the path
  FNCDataManager::setDebugLogEnabled(false);
}

TEST_F(Store, BlockingFileCallsRunInlineOnTheFileQueue) {
  auto s = open();
  Value fetched;
  bool inner = false;
  // This completion runs on the file queue, which handles one operation at a time. A nested call
  // that queued its work and waited would never return, as the queue could not go on until this
  // completion ended.
  s->persistData(Value(Data{1, 2}), FNCPersistenceTypeBlock, false, [&](const std::optional<std::string>&, bool) {
    // On the file queue's thread: these would wait for themselves.
    s->persistObj(Value(Dictionary{{Value("a"), Value("b")}}), FNCPersistenceTypeAnalytics, false,
                  [&](const std::optional<std::string>&, bool ok) { inner = ok; });
    // The block file is already written when its completion runs, so this lookup finds it and
    // fails only at decoding.
    fetched = s->fetchObjFromFileWithFileName(Value("fennic-data-BlockData"), FNCPersistenceTypeBlock);
  });
  s->waitForFileOperations();
  EXPECT_TRUE(inner);
  EXPECT_TRUE(fetched.isNull());  // raw bytes are no keyed archive
  EXPECT_EQ(s->fetchObjFromFileWithFileName(Value("fennic-data-AnalyticsData"), FNCPersistenceTypeAnalytics),
            Value(Dictionary{{Value("a"), Value("b")}}));
}

TEST_F(Store, OldLayoutsAreRemovedOnlyAtTheTopAndOnlyOnce) {
  sfs::create_directories(support_ + "/com.veltrano.fennic/old-layout");
  // Lies beside the live root's own folder, so the clean-up must go down along the root's path and
  // remove siblings at each level, not just compare names at the top.
  sfs::create_directories(support_ + "/com.veltrano.fennic/v1/stale");
  sfs::create_directories(support_ + "/com.veltrano.fennic.cache");
  sfs::create_directories(support_ + "/OtherApp/com.veltrano.fennic.data");
  sfs::create_directories(dir_ + "/elsewhere");
  sfs::create_directory_symlink(dir_ + "/elsewhere", support_ + "/com.veltrano.fennic.link");
  {
    auto s = open();
    // Called for its effect: making a type folder is what brings the root into being and sets off
    // the clean-up.
    s->folderPathForPersistenceType(FNCPersistenceTypeCrash);
  }
  EXPECT_FALSE(sfs::exists(support_ + "/com.veltrano.fennic/old-layout"));
  EXPECT_FALSE(sfs::exists(support_ + "/com.veltrano.fennic/v1/stale"));
  EXPECT_FALSE(sfs::exists(support_ + "/com.veltrano.fennic.cache"));
  EXPECT_TRUE(sfs::exists(support_ + "/OtherApp/com.veltrano.fennic.data"));  // other applications' data
  EXPECT_TRUE(sfs::exists(dir_ + "/elsewhere"));                              // links are not followed
  EXPECT_TRUE(sfs::is_directory(support_ + "/com.veltrano.fennic/v1/FNCDataManager/CrashData"));

  // Has the same prefix as the folders removed above but appears once the root exists. The second
  // store makes a new type folder without cleaning up again, so it stays.
  sfs::create_directories(support_ + "/com.veltrano.fennic.later");
  auto s = open();
  s->folderPathForPersistenceType(FNCPersistenceTypeBlock);  // a new type folder, root in place
  EXPECT_TRUE(sfs::exists(support_ + "/com.veltrano.fennic.later"));
}

TEST_F(Store, AKillDuringWritesLeavesAWholeFile) {
  std::string path;
  {
    // This store is closed before the fork. A forked child has only the thread that called fork,
    // so it could not use queues started here and builds its own store.
    auto s = open();
    path = storagePath(*s);
  }
  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    // Must stop the test when fork fails: kill with a process id of -1 would signal every process
    // this one may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
      FNCDataManager s(support_);
      // Never ends, so the child cannot run on into the rest of the test. Fifty keys of 4096 bytes
      // let the file grow to a little over 200 KB, after which values are replaced: at i = 50 "k0"
      // changes from 'a's to 'y's.
      for (int i = 0;; ++i) s.persistValue(Value(std::string(4096, char('a' + i % 26))), "k" + std::to_string(i % 50));
    }
    // Kill it once it has written a few snapshots.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The size limits are 40000, 50000 and 60000 bytes, about 10, 13 and 15 values, and the
    // deadline bounds the wait. The existence test comes first because file_size throws for a
    // missing file.
    while (std::chrono::steady_clock::now() < deadline &&
           (!sfs::exists(path) || sfs::file_size(path) < 40000 + size_t(round) * 10000))
      std::this_thread::yield();
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes to the file any more, so what is read next is
    // exactly what the kill left.
    waitpid(child, &status, 0);
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    auto v = platform::archive::decode(b.data(), b.size(), {});
    ASSERT_TRUE(v.ok()) << "round " << round;
    EXPECT_TRUE(v->asDictionary());
  }
}

}  // namespace

namespace {

// Uses lstat, so a link is described by itself and not by its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits; a path that cannot be examined gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(Store, FoldersFoundOnTheWayAreUsedOnlyWhenTheyAreTheUsersOwnAndPrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  const std::string root = support_ + "/com.veltrano.fennic/v1/FNCDataManager";
  sfs::create_directories(root);
  const std::string elsewhere = dir_ + "/elsewhere";
  sfs::create_directories(elsewhere);
  struct Case {
    const char* what;
    // Changes the freshly made folders before the store is opened; used tells whether the store
    // should then accept the crash folder, and line is the log text expected in either case.
    std::function<void()> plant;
    bool used;
    const char* line;
  } cases[] = {
      {"a link planted for the crash folder", [&] { sfs::create_directory_symlink(elsewhere, root + "/CrashData"); },
       false, "[Fennic][Error] The store folder " },
      {"a crash folder anyone may write", [&] {
         // The mode is set with a separate chmod because the process's umask would take bits away
         // from a newly created folder.
         sfs::create_directory(root + "/CrashData");
         ::chmod((root + "/CrashData").c_str(), 0777);
       },
       true, "had mode 0777: set to 0700"},
      {"a store folder of another user", [&] {
         sfs::create_directory(root + "/CrashData");
         ASSERT_EQ(::chown((root + "/CrashData").c_str(), 4242, 4242), 0);
       },
       false, "it belongs to user 4242"},
      {"a link planted higher up", [&] {
         // The real folder must go first, since a link cannot be made over an existing name. Every
         // store folder below would then be created in the link's target if the link were
         // followed.
         sfs::remove_all(support_ + "/com.veltrano.fennic");
         sfs::create_directory_symlink(elsewhere, support_ + "/com.veltrano.fennic");
       },
       false, "not a folder of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(support_);
    // Removing support_ deletes a planted link but not what it points to, so the target is emptied
    // separately; otherwise the emptiness check could see an earlier case's files.
    sfs::remove_all(elsewhere);
    sfs::create_directories(root);
    sfs::create_directories(elsewhere);
    c.plant();
    log_.clear();
    auto s = open();
    auto package = FNCExceptionUploadPackage::object();
    // Stays empty until the completion runs, which keeps "never called" apart from "called with a
    // failure".
    std::optional<bool> written;
    s->persistObj(Value(platform::ObjectRef(package)), FNCPersistenceTypeCrash, false,
                  [&](const std::optional<std::string>&, bool ok) { written = ok; });
    s->waitForFileOperations();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.used);
    EXPECT_TRUE(sfs::is_empty(elsewhere)) << "a crash file went through the link";
    EXPECT_TRUE(log_.contains(c.line)) << ::testing::PrintToString(log_.lines());
    if (c.used) { EXPECT_EQ(modeOf(root + "/CrashData"), 0700u); }
    // A refused folder shows as an empty path here, and as a negative descriptor from
    // openStoreFolder below.
    EXPECT_EQ(s->crashLogDirectoryPath().empty(), !c.used);
    int fd = s->openStoreFolder(root + "/CrashData");
    EXPECT_EQ(fd >= 0, c.used);
    if (fd >= 0) ::close(fd);
  }
}
