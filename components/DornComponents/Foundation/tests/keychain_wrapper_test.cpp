/*
 * Tests a wrapper that holds one keychain item in memory and writes it to the store as its
 * attributes change. The fixture points the platform root at a temporary folder, and each wrapper
 * it makes works on the same store, so a second wrapper with the same identifier shows what was
 * really saved. The tests cover first creation, skipped writes, failed writes, reset, and survival
 * from one process to another.
 */
#include "aegiron_build_paths.h"
#include "components/DornComponents/Foundation/ZULKeychainItemWrapper.h"

#include <gtest/gtest.h>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/proc/Command.h"
#include "platform/root/Root.h"

namespace {

using platform::Dictionary;
using platform::Value;
using platform::testing::TempDir;
using namespace platform::keychain;

// Members are built in the order written: the folder, then the redirected root, then the store.
// Destruction runs backwards, so the root is restored before the folder object goes away.
class KeychainWrapper : public ::testing::Test {
 protected:
  TempDir tmp;
  platform::root::ScopedRoot scoped{tmp.path()};
  Keychain store = Keychain::forUser("alice");

  ZULKeychainItemWrapper wrapper(const char* id, std::optional<std::string> group = std::nullopt) {
    return ZULKeychainItemWrapper(id, std::move(group), store);
  }
  // Counts the generic passwords in the store. A search that does not succeed counts as 0, which
  // covers the case where nothing matches.
  int itemCount() {
    Value all;
    Dictionary any{{kSecClass, kSecClassGenericPassword}, {kSecMatchLimit, kSecMatchLimitAll}, {kSecReturnAttributes, true}};
    return store.copyMatching(any, &all) == errSecSuccess ? int(all.asArray()->size()) : 0;
  }
};

TEST_F(KeychainWrapper, NewItemStartsEmptyAndIsWrittenOnTheFirstChange) {
  auto item = wrapper("ZULPelagonVID", "group.test");
  for (auto key : {kSecAttrAccount, kSecAttrLabel, kSecAttrDescription, kSecValueData}) {
    EXPECT_EQ(item.objectForKey(key), Value("")) << key;
  }
  // The identifier and the access group are filled in from the start, although nothing has been
  // stored yet.
  EXPECT_EQ(item.objectForKey(kSecAttrGeneric), Value("ZULPelagonVID"));
  EXPECT_EQ(item.objectForKey(kSecAttrAccessGroup), Value("group.test"));
  EXPECT_EQ(itemCount(), 0);
  EXPECT_TRUE(item.setObject(Value("ZULPelagonVID"), kSecAttrAccount));
  EXPECT_TRUE(item.setObject(Value("ticket-1"), kSecValueData));
  EXPECT_EQ(itemCount(), 1);  // the second write updated the item

  auto again = wrapper("ZULPelagonVID", "group.test");
  EXPECT_EQ(again.objectForKey(kSecValueData), Value("ticket-1"));
  EXPECT_EQ(again.objectForKey(kSecAttrAccount), Value("ZULPelagonVID"));
  // A different identifier must not find the item saved above.
  EXPECT_EQ(wrapper("other").objectForKey(kSecValueData), Value(""));
}

TEST_F(KeychainWrapper, UnchangedValueDoesNotTouchTheKeychain) {
  auto item = wrapper("id");
  ASSERT_TRUE(item.setObject(Value("s"), kSecValueData));
  // With the store's file deleted, a write would have to create it again. Its absence after the
  // next call proves that setting an equal value returns true without writing.
  ASSERT_TRUE(platform::fs::removeItem(store.path()));
  EXPECT_TRUE(item.setObject(Value("s"), kSecValueData));
  EXPECT_FALSE(platform::fs::exists(store.path()));
}

TEST_F(KeychainWrapper, FailedWriteIsReportedAndTriedAgain) {
  auto item = wrapper("id");
  ASSERT_TRUE(item.setObject(Value("old"), kSecValueData));
  // The keychain folder becomes a file: every write fails.
  std::string folder = platform::fs::deletingLastPathComponent(store.path());
  ASSERT_TRUE(platform::fs::removeItem(folder));
  // An ordinary file now stands where the folder was, so the store has nowhere to put its own
  // file.
  platform::testing::writeFile(folder, "");
  EXPECT_FALSE(item.setObject(Value("new"), kSecValueData));
  EXPECT_EQ(item.objectForKey(kSecValueData), Value("old"));  // memory follows the store
  // A reset that cannot delete the stored item reports failure and leaves the values in memory as
  // they were.
  EXPECT_FALSE(item.resetKeychainItem());
  EXPECT_EQ(item.objectForKey(kSecValueData), Value("old"));
  ASSERT_TRUE(platform::fs::removeItem(folder));
  // Had the failed attempt left "new" in memory, this call would look like an unchanged value and
  // skip the write.
  EXPECT_TRUE(item.setObject(Value("new"), kSecValueData));  // not "nothing changed"
  EXPECT_EQ(wrapper("id").objectForKey(kSecValueData), Value("new"));
}

TEST_F(KeychainWrapper, ResetDeletesTheItemAndKeepsItsIdentity) {
  auto item = wrapper("id", "group");
  ASSERT_TRUE(item.setObject(Value("acct"), kSecAttrAccount));
  ASSERT_TRUE(item.setObject(Value("secret"), kSecValueData));
  EXPECT_TRUE(item.resetKeychainItem());
  // The item is gone from the store, not merely blanked.
  EXPECT_EQ(itemCount(), 0);
  EXPECT_EQ(item.objectForKey(kSecValueData), Value(""));
  EXPECT_EQ(item.objectForKey(kSecAttrAccount), Value(""));
  // Writes after the reset reach the item this identifier finds.
  ASSERT_TRUE(item.setObject(Value("again"), kSecValueData));
  EXPECT_EQ(wrapper("id", "group").objectForKey(kSecValueData), Value("again"));
  // Having nothing to delete counts as success.
  EXPECT_TRUE(wrapper("never-written").resetKeychainItem());
}

TEST_F(KeychainWrapper, ItemSurvivesARestartOfTheProcess) {
  // Each helper run is a process of its own, so the secret can pass from one to the other only
  // through the files under tmp.
  auto set = platform::proc::runCommand({FOUNDATION_HELPER, "keychain-set", tmp.path(), "ZULPelagonVID", "t-42"});
  ASSERT_TRUE(set && set->succeeded());
  auto get = platform::proc::runCommand({FOUNDATION_HELPER, "keychain-get", tmp.path(), "ZULPelagonVID"});
  ASSERT_TRUE(get && get->succeeded());
  // The helper prints the secret without a line break, so the output can be compared exactly.
  EXPECT_EQ(get->standardOutput, "t-42");
}

}  // namespace
