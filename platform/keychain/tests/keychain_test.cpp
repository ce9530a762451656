/*
 * Runs the keychain against real store files under a temporary root, so file modes, links, damaged
 * content and concurrent writers are exercised for real. The fixture redirects the root before it
 * opens the store of one user, and the tests then add items through it and look at both the
 * returned statuses and the files left on disk. Several tests prepare the store path by hand
 * first, to see how calls behave when something unexpected is already there.
 */
#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace platform::keychain {
namespace {

using platform::testing::TempDir;

// Serves both as a query and as the attributes of a new item. The extras are set last, so they win
// over the class and the generic attribute.
Dictionary query(std::string generic, Dictionary extra = {}) {
  Dictionary q{{kSecClass, kSecClassGenericPassword}, {kSecAttrGeneric, std::move(generic)}};
  for (const auto& [k, v] : extra) q.set(k, v);
  return q;
}

// Secrets must be data; a plain string under kSecValueData is refused with errSecParam.
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// The order of the members matters: the folder must exist before the root is redirected to it, and
// the root must be redirected before forUser works out the path. Destruction runs the other way
// round.
class KeychainTest : public ::testing::Test {
 protected:
  TempDir tmp;
  root::ScopedRoot scoped{tmp.path()};
  Keychain chain = Keychain::forUser("alice");

  void addItem(std::string generic, std::string account, std::string secret) {
    Dictionary attrs = query(generic, {{kSecAttrAccount, account}, {kSecValueData, bytes(secret)}});
    // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(chain.add(attrs, nullptr), errSecSuccess) << generic;
  }
};

TEST_F(KeychainTest, StoreIsOnePrivateFilePerUserUnderTheRoot) {
  EXPECT_EQ(chain.path(), platform::root::under(tmp.path(), "/Users/alice/Library/Keychains/login.keychain.plist"));
  addItem("id", "acct", "s3cret");
  struct stat st {};
  ASSERT_EQ(::stat(chain.path().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::deletingLastPathComponent(chain.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Another object on the same store (another process) sees the item.
  Value secret;
  EXPECT_EQ(Keychain::forUser("alice").copyMatching(query("id", {{kSecReturnData, true}}), &secret), errSecSuccess);
  EXPECT_EQ(secret, Value(bytes("s3cret")));
  // bob has no store file at all, which reads as an empty store and not as an I/O error.
  EXPECT_EQ(Keychain::forUser("bob").copyMatching(query("id"), nullptr), errSecItemNotFound);
  EXPECT_THROW(Keychain::forUser("../alice"), std::invalid_argument);
}

TEST_F(KeychainTest, CopyMatchingReturnsWhatTheQueryAsksFor) {
  addItem("one", "a1", "first");
  addItem("two", "a2", "second");
  // Equals what addItem stored, minus the secret, so the "attributes" case also fails if the
  // secret leaks into the result.
  Dictionary attrsOne{{kSecClass, kSecClassGenericPassword}, {kSecAttrGeneric, "one"}, {kSecAttrAccount, "a1"}};
  Dictionary attrsAndData = attrsOne;
  attrsAndData.set(kSecValueData, bytes("first"));
  struct Case {
    const char* name;
    Dictionary extra;
    Value expected;
  } cases[] = {
      {"neither", {}, Value()},
      {"data", {{kSecReturnData, true}}, Value(bytes("first"))},
      {"attributes", {{kSecReturnAttributes, true}}, Value(attrsOne)},
      {"both", {{kSecReturnAttributes, true}, {kSecReturnData, true}}, Value(attrsAndData)},
      {"all", {{kSecReturnData, true}, {kSecMatchLimit, kSecMatchLimitAll}}, Value(Array{bytes("first")})},
  };
  for (const auto& c : cases) {
    // Starts out non-null so that the "neither" case shows the result being reset to null, not
    // merely left alone.
    Value result("untouched");
    EXPECT_EQ(chain.copyMatching(query("one", c.extra), &result), errSecSuccess) << c.name;
    // In the "all" case one match still comes back as an array, so callers can rely on the shape
    // whatever the number of matches.
    EXPECT_EQ(result, c.expected) << c.name;
  }
  Value all;
  Dictionary any{{kSecClass, kSecClassGenericPassword}, {kSecReturnData, true}, {kSecMatchLimit, kSecMatchLimitAll}};
  ASSERT_EQ(chain.copyMatching(any, &all), errSecSuccess);
  // The secrets come back in the order the items were added.
  EXPECT_EQ(all, Value(Array{bytes("first"), bytes("second")}));
  // Both attributes exist in the store, but an item has to satisfy all of them, and item "one" has
  // account "a1".
  EXPECT_EQ(chain.copyMatching(query("one", {{kSecAttrAccount, "other"}}), nullptr), errSecItemNotFound);
}

TEST_F(KeychainTest, StatusesOfEachCall) {
  addItem("id", "acct", "v1");
  // The cases run in order on one store and build on each other: "update into a duplicate" needs
  // the account "b" added by the second case, and "delete" needs the "id2" added by the third.
  // Reordering them changes the expected statuses.
  struct Case {
    const char* name;
    std::function<OSStatus()> call;
    OSStatus expected;
  } cases[] = {
      {"add duplicate", [&] { return chain.add(query("id", {{kSecAttrAccount, "acct"}}), nullptr); }, errSecDuplicateItem},
      {"add other account", [&] { return chain.add(query("id", {{kSecAttrAccount, "b"}}), nullptr); }, errSecSuccess},
      {"add other generic", [&] { return chain.add(query("id2", {{kSecAttrAccount, "acct"}}), nullptr); }, errSecSuccess},
      {"update missing", [&] { return chain.update(query("nope"), {{kSecAttrLabel, "x"}}); }, errSecItemNotFound},
      {"update into a duplicate",
       [&] { return chain.update(query("id", {{kSecAttrAccount, "b"}}), {{kSecAttrAccount, "acct"}}); },
       errSecDuplicateItem},
      {"update secret", [&] { return chain.update(query("id", {{kSecAttrAccount, "acct"}}), {{kSecValueData, bytes("v2")}}); },
       errSecSuccess},
      {"delete missing", [&] { return chain.remove(query("nope")); }, errSecItemNotFound},
      {"delete", [&] { return chain.remove(query("id2")); }, errSecSuccess},
      {"no class", [&] { return chain.copyMatching(Dictionary{{kSecAttrGeneric, "id"}}, nullptr); }, errSecParam},
      {"other class",
       [&] { return chain.copyMatching(Dictionary{{kSecClass, "internetPassword"}}, nullptr); }, errSecParam},
      {"bad match limit", [&] { return chain.copyMatching(query("id", {{kSecMatchLimit, "some"}}), nullptr); }, errSecParam},
      {"class in update", [&] { return chain.update(query("id"), {{kSecClass, kSecClassGenericPassword}}); }, errSecParam},
      {"text secret", [&] { return chain.add(query("id3", {{kSecValueData, "text"}}), nullptr); }, errSecParam},
      {"collection attribute", [&] { return chain.add(query("id3", {{kSecAttrLabel, Array{}}}), nullptr); }, errSecParam},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;

  Value secret;
  // The account is needed here because two items now share the generic "id", and without it the
  // first one stored would be returned.
  ASSERT_EQ(chain.copyMatching(query("id", {{kSecAttrAccount, "acct"}, {kSecReturnData, true}}), &secret), errSecSuccess);
  EXPECT_EQ(secret, Value(bytes("v2")));  // the failed duplicate update changed nothing
  // Account "b" is still there because the refused update had renamed it to "acct" in memory only.
  EXPECT_EQ(chain.copyMatching(query("id", {{kSecAttrAccount, "b"}}), nullptr), errSecSuccess);
  EXPECT_EQ(chain.copyMatching(query("id2"), nullptr), errSecItemNotFound);
}

// Each add rewrites the whole store, so without the lock around reading and writing, one thread
// would overwrite items another had just added.
TEST_F(KeychainTest, ConcurrentWritersKeepEveryItem) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      Keychain mine = Keychain::forUser("alice");  // one object each, as separate processes would have
      for (int i = 0; i < 10; ++i) {
        // The ids run from "t0-0" to "t3-9" and are all different, so no add may fail as a
        // duplicate and any shortfall in the count is a lost write.
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(mine.add(query(id, {{kSecValueData, bytes(id)}}), nullptr), errSecSuccess);
      }
    });
  }
  for (auto& w : writers) w.join();
  Value all;
  Dictionary any{{kSecClass, kSecClassGenericPassword}, {kSecMatchLimit, kSecMatchLimitAll}, {kSecReturnData, true}};
  ASSERT_EQ(chain.copyMatching(any, &all), errSecSuccess);
  // 4 threads with 10 items each. The ASSERT above guards the dereference, since a failed lookup
  // would leave the result null.
  EXPECT_EQ(all.asArray()->size(), 40u);
}

TEST_F(KeychainTest, StoreThatIsNotARegularFileIsRefused) {
  std::string dir = fs::deletingLastPathComponent(chain.path());
  // No item has been added yet, so the folder that add would normally make has to be created
  // before the link can be placed in it.
  ASSERT_TRUE(fs::createDirectories(dir, 0700));
  std::string elsewhere = tmp / "elsewhere.plist";
  platform::testing::writeFile(elsewhere, "x");
  ASSERT_EQ(::symlink(elsewhere.c_str(), chain.path().c_str()), 0);
  // The target is no property list, so following the link would have given errSecItemNotFound, as
  // for a damaged store. errSecIO shows that the link itself was refused.
  EXPECT_EQ(chain.copyMatching(query("id"), nullptr), errSecIO);
  // add fails while reading, before any write, so the link is not replaced by a new store either.
  EXPECT_EQ(chain.add(query("id"), nullptr), errSecIO);
  EXPECT_EQ(platform::testing::readFile(elsewhere), "x");  // the link's target was not written
}

TEST_F(KeychainTest, DamagedStoreIsSetAsideByTheNextChange) {
  std::string dir = fs::deletingLastPathComponent(chain.path());
  ASSERT_TRUE(fs::createDirectories(dir, 0700));
  platform::testing::writeFile(chain.path(), "not a property list", 0600);
  // A lookup treats the damaged store as empty and leaves the file where it is; only a change
  // moves it.
  EXPECT_EQ(chain.copyMatching(query("id"), nullptr), errSecItemNotFound);
  addItem("id", "acct", "v");
  // The old content is kept whole under the new name, while the item just added went into a fresh
  // store.
  EXPECT_EQ(platform::testing::readFile(chain.path() + ".corrupt"), "not a property list");
  EXPECT_EQ(chain.copyMatching(query("id"), nullptr), errSecSuccess);
}

TEST_F(KeychainTest, FailedWriteIsReported) {
  // A regular file where the user's Library folder should be: the store cannot be made.
  const std::string library = platform::root::inHome(platform::root::homeOf("alice"), "Library");
  // Cuts "/Library" off the path to create the home folder alone, leaving that name free for the
  // file.
  ASSERT_TRUE(fs::createDirectories(library.substr(0, library.rfind('/')), 0755));
  platform::testing::writeFile(library, "");
  EXPECT_EQ(chain.add(query("id", {{kSecValueData, bytes("v")}}), nullptr), errSecIO);
  // Opening a path that runs through a regular file fails with ENOTDIR, not ENOENT, so the lookup
  // reports an error instead of an empty store.
  EXPECT_EQ(chain.copyMatching(query("id"), nullptr), errSecIO);
}

}  // namespace
}  // namespace platform::keychain
