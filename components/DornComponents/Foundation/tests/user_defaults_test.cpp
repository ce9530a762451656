/*
 * Tests a key-value store kept in a property list file. Changes stay in memory until synchronize,
 * which returns true only when it wrote something, so false can mean either nothing to write or a
 * failed write. The cases cover typed values across a reload, damaged files, retry after failure,
 * and several objects or processes sharing one file. In the shared cases synchronize has to merge
 * its own changes into what the file holds by then, not overwrite it.
 */
#include "aegiron_build_paths.h"
#include "components/DornComponents/Foundation/DornUserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/plist/Plist.h"
#include "platform/proc/Child.h"

namespace {

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::testing::readFile;
using platform::testing::TempDir;
using platform::testing::writeFile;

// Identifies one state of a file. Replacing the file normally changes the inode and writing in
// place changes the time, so equal stamps mean that neither happened.
struct Stamp {
  ino_t inode;
  int64_t mtime;
  bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined gives zeros instead of failing the test here.
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // The Documents folder does not exist yet, so the first write has to create it.
  std::string path = tmp / "Documents/.pelagonitest";
};

TEST_F(UserDefaultsTest, SynchronizeWritesOnlyAfterAChange) {
  DornUserDefaults d(path);
  // A fresh object has no changes, so this neither writes nor creates the file.
  EXPECT_FALSE(d.synchronize());
  EXPECT_FALSE(platform::fs::exists(path));
  EXPECT_TRUE(d.setObject(Value("v"), "k"));
  EXPECT_TRUE(d.synchronize());
  Stamp written = stampOf(path);
  EXPECT_FALSE(d.synchronize());
  EXPECT_EQ(stampOf(path), written);  // untouched
  // These eight characters open a binary property list.
  EXPECT_EQ(readFile(path).substr(0, 8), "bplist00");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserDefaultsTest, TypedValuesSurviveAReload) {
  {
    DornUserDefaults d(path);
    d.setInteger(-7, "int");
    d.setFloat(1.5f, "float");
    d.setDouble(2.25, "double");
    d.setBool(true, "bool");
    d.setObject(Value(Array{"a", "b"}), "strings");
    d.setObject(Value(Array{"a", 1}), "mixed");
    d.setObject(Value(Data{1, 2}), "data");
    d.setObject(Value(Dictionary{{"x", "y"}}), "dict");
    d.setObject(Value("gone"), "removed");
    // Set and removed before any write, so the key must not reach the file.
    d.removeObjectForKey("removed");
  }  // going away synchronizes
  DornUserDefaults d(path);
  EXPECT_EQ(d.integerForKey("int"), -7);
  EXPECT_EQ(d.floatForKey("float"), 1.5f);
  EXPECT_EQ(d.doubleForKey("double"), 2.25);
  EXPECT_TRUE(d.boolForKey("bool"));
  EXPECT_EQ(d.stringArrayForKey("strings"), (std::vector<std::string>{"a", "b"}));
  // One element that is not a string makes the whole array unavailable in this form.
  EXPECT_FALSE(d.stringArrayForKey("mixed"));
  EXPECT_EQ(d.dataForKey("data"), (Data{1, 2}));
  EXPECT_EQ(d.dictionaryForKey("dict"), (Dictionary{{"x", "y"}}));
  EXPECT_TRUE(d.objectForKey("removed").isNull());
  EXPECT_EQ(d.integerForKey("absent"), 0);
  // The stored integer is not converted to a string; the typed getter returns nothing.
  EXPECT_FALSE(d.stringForKey("int"));
}

TEST_F(UserDefaultsTest, ValueWithoutPropertyListFormIsRefused) {
  DornUserDefaults d(path);
  auto object = std::make_shared<platform::ErrorObject>(platform::Error("x", 1));
  EXPECT_FALSE(d.setObject(Value(object), "k"));
  // Property list dictionaries need string keys, so a bad key inside the value is enough to refuse
  // it.
  EXPECT_FALSE(d.setObject(Value(Dictionary{{Value(1), "non-string key"}}), "k"));
  EXPECT_FALSE(d.synchronize());  // nothing changed
  EXPECT_TRUE(d.setObject(Value(), "k"));  // null removes
}

TEST_F(UserDefaultsTest, DamagedFileIsEmptyAndReplacedByTheNextChange) {
  ASSERT_TRUE(platform::fs::createDirectories(platform::fs::deletingLastPathComponent(path)));
  writeFile(path, "garbage");
  DornUserDefaults d(path);
  EXPECT_TRUE(d.objectForKey("k").isNull());
  // Failing to parse the file is no change in itself, so the damaged content stays on disk until a
  // key is really set.
  EXPECT_FALSE(d.synchronize());
  EXPECT_EQ(readFile(path), "garbage");
  d.setObject(Value(1), "k");
  EXPECT_TRUE(d.synchronize());
  EXPECT_EQ(DornUserDefaults(path).integerForKey("k"), 1);

  // An XML property list is read too.
  ASSERT_TRUE(platform::plist::writeFile(path, Value(Dictionary{{"x", "xml"}}), platform::plist::Format::Xml));
  EXPECT_EQ(DornUserDefaults(path).stringForKey("x"), "xml");
}

TEST_F(UserDefaultsTest, FailedWriteIsKeptForTheNextSynchronize) {
  std::string blocked = tmp / "blocked/file.plist";
  // The parent of the target path is a plain file, so the folder cannot be created and the write
  // fails.
  writeFile(tmp / "blocked", "a file where the folder should be");
  DornUserDefaults d(blocked);
  d.setObject(Value("v"), "k");
  EXPECT_FALSE(d.synchronize());
  ASSERT_TRUE(platform::fs::removeItem(tmp / "blocked"));
  EXPECT_TRUE(d.synchronize());  // the change was not forgotten
  EXPECT_EQ(DornUserDefaults(blocked).stringForKey("k"), "v");
}

TEST_F(UserDefaultsTest, TwoObjectsOnOneFileKeepEachOthersKeys) {
  DornUserDefaults a(path);
  DornUserDefaults b(path);  // loaded before a wrote anything
  // After a's write the file holds "a" and "shared". b, which loaded neither, then adds "b" and
  // replaces only "shared".
  a.setObject(Value("from a"), "a");
  a.setObject(Value("shared by a"), "shared");
  ASSERT_TRUE(a.synchronize());
  b.setObject(Value("from b"), "b");
  b.setObject(Value("shared by b"), "shared");
  ASSERT_TRUE(b.synchronize());
  EXPECT_EQ(b.stringForKey("a"), "from a");  // b now holds what the file holds
  // Only this removal is pending in a. Its older copy of "shared" must not be written back, which
  // the last check below would reveal.
  a.removeObjectForKey("a");
  ASSERT_TRUE(a.synchronize());
  DornUserDefaults c(path);
  EXPECT_TRUE(c.objectForKey("a").isNull());
  EXPECT_EQ(c.stringForKey("b"), "from b");
  EXPECT_EQ(c.stringForKey("shared"), "shared by b");  // for one key the later write wins
}

TEST_F(UserDefaultsTest, TwoProcessesNeverLoseAnAcknowledgedWrite) {
  // The two processes make 80 writes to one file between them. Reading and rewriting it without
  // excluding the other would drop keys the other had just saved.
  constexpr int kCount = 40;
  std::vector<std::shared_ptr<platform::proc::Child>> children;
  for (const char* prefix : {"p", "q"}) {
    platform::proc::SpawnOptions options;
    options.argv = {FOUNDATION_HELPER, "defaults", path, prefix, std::to_string(kCount)};
    auto child = platform::proc::Child::spawn(options);
    ASSERT_TRUE(child) << child.error().description();
    children.push_back(child.value());
  }
  // Both children are started before either is waited for, so their writes can overlap. Exit
  // status 0 means that each synchronize in the helper returned true.
  for (auto& child : children) {
    auto end = child->waitForExit();
    EXPECT_TRUE(end.exited() && end.status == 0);
  }
  DornUserDefaults d(path);
  for (int i = 0; i < kCount; ++i) {
    // Compares the object itself, because integerForKey returns 0 for an absent key and would hide
    // the loss of "p0".
    EXPECT_EQ(d.objectForKey("p" + std::to_string(i)), Value(i)) << i;
    EXPECT_EQ(d.objectForKey("q" + std::to_string(i)), Value(i)) << i;
  }
}

}  // namespace
