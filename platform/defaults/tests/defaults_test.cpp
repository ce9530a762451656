/*
 * Exercises the defaults store against real files in a temporary folder that serves as the root
 * directory. Objects from the factories are shared per path, so the tests construct UserDefaults
 * directly when they need a second, independent view of a file, with its own values and stamp.
 * What one object writes is then checked through the other, or by reading the raw bytes.
 */
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using namespace platform;
using defaults::UserDefaults;
namespace fs = std::filesystem;

namespace {

// The process id in the folder name keeps test processes running side by side apart, and SetUp
// clears what an earlier run with the same id may have left. The scoped root is installed once the
// folder exists and dropped before the folder is deleted.
class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("defaults_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    scoped = std::make_unique<root::ScopedRoot>(dir.string());
  }
  void TearDown() override {
    scoped.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::unique_ptr<root::ScopedRoot> scoped;
};

}  // namespace

// Expected paths go through root::under instead of being joined by hand, so the test does not
// spell out how the root maps them.
TEST_F(Defaults, FilesLiveUnderTheRoot) {
  std::string R = dir.string();
  EXPECT_EQ(UserDefaults::forUser("com.veltrano.Aegiron", "alice")->path(),
            platform::root::under(R, "/Users/alice/Library/Preferences/com.veltrano.Aegiron.plist"));
  EXPECT_EQ(UserDefaults::forDaemon("com.veltrano.Aegiron.daemon")->path(),
            platform::root::under(R, "/Library/Preferences/com.veltrano.Aegiron.daemon.plist"));
  const char* group = "Q7XW2LM4PZ.com.veltrano.Aegiron";
  // No group container exists yet, so the suite falls back to the user's ordinary preferences.
  // Creating the folder below makes the same call choose the container.
  EXPECT_EQ(UserDefaults::suite(group, "alice")->path(), platform::root::under(R, "/Users/alice/Library/Preferences") + "/" + group + ".plist");
  fs::create_directories(UserDefaults::groupContainerPath(group, "alice"));
  EXPECT_EQ(UserDefaults::suite(group, "alice")->path(),
            platform::root::under(R, "/Users/alice/Library/Group Containers") + "/" + group + "/Library/Preferences/" + group + ".plist");
  // This compares pointers. Both temporaries live until the end of the statement, so the weak
  // cache entry cannot expire between the two calls.
  EXPECT_EQ(UserDefaults::forUser("x", "alice"), UserDefaults::forUser("x", "alice"));  // one object per file
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_THROW(UserDefaults::forUser(bad, "alice"), std::invalid_argument) << bad;
    EXPECT_THROW(UserDefaults::forUser("x", bad), std::invalid_argument) << bad;
    EXPECT_THROW(UserDefaults::suite(bad, "alice"), std::invalid_argument) << bad;
  }
}

TEST_F(Defaults, TypedValuesPersistAsABinaryPropertyList) {
  auto d = UserDefaults::forUser("com.veltrano.Aegiron", "alice");
  ASSERT_TRUE(d->set("flag", true));
  ASSERT_TRUE(d->set("count", int64_t(-3)));
  ASSERT_TRUE(d->set("ratio", 0.5));
  ASSERT_TRUE(d->set("name", "扫描"));
  ASSERT_TRUE(d->set("blob", Data{1, 2}));
  ASSERT_TRUE(d->set("when", Date{1000.5}));
  ASSERT_TRUE(d->set("list", Array{"a", 1}));
  ASSERT_TRUE(d->set("map", Dictionary{{"k", "v"}}));
  ASSERT_TRUE(d->set("yes", "YES"));

  // A second object on the same file stands for another process.
  UserDefaults other(d->path());
  EXPECT_TRUE(other.boolValue("flag"));
  EXPECT_TRUE(other.boolValue("yes"));
  EXPECT_EQ(other.integer("count"), -3);
  EXPECT_EQ(other.doubleValue("ratio"), 0.5);
  EXPECT_EQ(other.string("name"), "扫描");
  EXPECT_EQ(other.data("blob"), (Data{1, 2}));
  EXPECT_EQ(other.date("when")->secondsSinceReferenceDate, 1000.5);
  EXPECT_EQ(other.array("list"), (Array{"a", 1}));
  EXPECT_EQ(other.dictionary("map"), (Dictionary{{"k", "v"}}));
  EXPECT_FALSE(other.string("count"));  // wrong kind gives nothing
  EXPECT_FALSE(other.boolValue("absent"));
  EXPECT_TRUE(other.object("absent").isNull());

  // The raw bytes are checked because the typed readers would accept other property-list formats
  // equally well; "bplist00" is the signature and version that open a binary one.
  std::ifstream in(d->path(), std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, "bplist00");
  EXPECT_EQ(fs::status(d->path()).permissions() & fs::perms::all, fs::perms(0600));

  ASSERT_TRUE(d->remove("flag"));
  ASSERT_TRUE(d->set("count", Value()));  // null removes
  // The other object loaded its values before these removals, so it passes only if its stamp check
  // notices the rewritten file.
  EXPECT_FALSE(other.contains("flag"));
  EXPECT_FALSE(other.contains("count"));
}

TEST_F(Defaults, ChangesFromTwoWritersAreBothKept) {
  std::string path = (dir / "Library/Preferences/shared.plist").string();
  // Built directly, since atPath would return one shared object and there would be no stale copy
  // to test. The parent folders do not exist either; the first set creates them.
  UserDefaults a(path), b(path);
  ASSERT_TRUE(a.set("fromA", 1));
  EXPECT_EQ(b.integer("fromA"), 1);  // b sees a's write
  ASSERT_TRUE(b.set("fromB", 2));
  ASSERT_TRUE(a.set("fromA", 3));  // a has not re-read since b wrote; b's key must survive
  UserDefaults c(path);
  EXPECT_EQ(c.integer("fromA"), 3);
  EXPECT_EQ(c.integer("fromB"), 2);
}

TEST_F(Defaults, RefusedValuesAndCorruptFilesLoseNothing) {
  auto d = UserDefaults::forDaemon("com.example.test");
  ASSERT_TRUE(d->set("keep", "me"));
  // An object type with no property-list form, which makes set fail at its trial encoding, before
  // the file is touched.
  struct Obj : Object {
    std::string className() const override { return "Obj"; }
  };
  EXPECT_FALSE(d->set("bad", Value(std::make_shared<Obj>())));
  // A fresh object reads from disk, so this proves the file and not just the memory of d is
  // intact.
  EXPECT_EQ(UserDefaults(d->path()).string("keep"), "me");

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // synchronize reads it.
  std::ofstream(d->path(), std::ios::trunc) << "not a plist";
  EXPECT_FALSE(d->synchronize());
  EXPECT_TRUE(d->object("keep").isNull());
  // The write succeeds although the load inside it fails: the broken file is moved aside and a new
  // one starts with this key.
  ASSERT_TRUE(d->set("fresh", 1));
  std::ifstream aside(d->path() + ".corrupt");
  std::string old((std::istreambuf_iterator<char>(aside)), {});
  EXPECT_EQ(old, "not a plist");
  EXPECT_EQ(UserDefaults(d->path()).integer("fresh"), 1);
}

// Four threads write 25 distinct keys each, k0_0 to k3_24, through one shared object. If two
// changes started from the same old dictionary, one key would be lost and the final count would
// fall below 100. The reads in between run the refresh path against the writers.
TEST_F(Defaults, ConcurrentWritersFromManyThreads) {
  auto d = UserDefaults::forUser("com.example.threads", "bob");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(d->set("k" + std::to_string(t) + "_" + std::to_string(i), i));
        (void)d->integer("k0_0");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins through a new object, so the count comes from the file.
  UserDefaults reread(d->path());
  EXPECT_EQ(reread.dictionaryRepresentation().size(), 100u);
}
