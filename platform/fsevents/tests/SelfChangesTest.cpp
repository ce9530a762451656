// The registry of the process's own changes: kinds, the item left behind, expiry.
#include "platform/fsevents/SelfChanges.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::fsevents {
namespace {

namespace fsys = std::filesystem;

// Every test runs on a new fixture object, so each starts with its own folder and an empty
// registry, and no announcement carries over from one test to the next.
class SelfChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("selfchanges");
    // A fatal failure here keeps the test body from running. With an empty dir_, a path such as
    // dir_ + "/a" would name an item at the top of the file system.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the data is in the file
    // before a caller takes its identity.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }
  std::string dir_;
  SelfChanges registry_;
};

TEST_F(SelfChangesTest, MatchesOnlyTheAnnouncedKindsOfThatPath) {
  std::string p = dir_ + "/a";
  registry_.expect(p, kEventFlagItemRemoved);
  EXPECT_TRUE(registry_.matches(p, kEventFlagItemRemoved));
  // The folder x is never created, so the canonical form has to be found without x existing on
  // disk.
  EXPECT_TRUE(registry_.matches(dir_ + "/./x/../a", kEventFlagItemRemoved)) << "compared in canonical form";
  // One announced kind does not cover the rest: every change in the event must have been
  // announced, or a foreign creation would be hidden behind our own removal.
  EXPECT_FALSE(registry_.matches(p, kEventFlagItemRemoved | kEventFlagItemCreated)) << "a change not announced";
  EXPECT_FALSE(registry_.matches(p, kEventFlagItemModified));
  EXPECT_FALSE(registry_.matches(dir_ + "/b", kEventFlagItemRemoved));
  EXPECT_FALSE(registry_.matches(p, kEventFlagItemIsDir)) << "no change at all";
}

TEST_F(SelfChangesTest, WithAnIdentityOnlyThatItemOrNothingMatches) {
  std::string p = write("restored", "content");
  auto id = SelfChanges::identityOfPath(p);
  ASSERT_TRUE(id);
  uint32_t kinds = kEventFlagItemRenamed | kEventFlagItemModified;
  registry_.expect(p, kinds, id);
  EXPECT_TRUE(registry_.matches(p, kEventFlagItemModified)) << "the item placed";

  // Written into by someone else afterwards: reported.
  std::ofstream(p, std::ios::binary | std::ios::app) << " and more";
  // The append takes the same file from 7 to 16 bytes. Its path and inode stay the same, so the
  // identity must also cover something that a write alters.
  EXPECT_FALSE(registry_.matches(p, kEventFlagItemModified));

  // Replaced by another file: reported.
  std::string q = write("restored2", "content");
  registry_.expect(q, kinds, SelfChanges::identityOfPath(q));
  std::string other = write("other", "content");
  // The replacement holds the same 7 bytes as the file it displaces, so a comparison of contents
  // alone could not tell them apart.
  fsys::rename(other, q);
  EXPECT_FALSE(registry_.matches(q, kEventFlagItemRenamed));

  // Taken away by someone: reported.
  std::string r = write("restored3", "content");
  registry_.expect(r, kinds, SelfChanges::identityOfPath(r));
  fsys::remove(r);
  // An announcement with an identity needs that item to be there. Without one, as in the first
  // test, a path with nothing at it matches.
  EXPECT_FALSE(registry_.matches(r, kEventFlagItemRenamed));
}

TEST_F(SelfChangesTest, AnnouncementsExpire) {
  auto virtualClock = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped(virtualClock);
  std::string p = dir_ + "/a";
  registry_.expect(p, kEventFlagItemRemoved, std::nullopt, std::chrono::seconds(5));
  // The hold is 5 seconds: at 4 the announcement is in force, and at 4 + 2 = 6 it has lapsed.
  virtualClock->advance(std::chrono::seconds(4));
  EXPECT_TRUE(registry_.matches(p, kEventFlagItemRemoved));
  virtualClock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(registry_.matches(p, kEventFlagItemRemoved));
  // dropExpired was not called here, so the lookup or the count must itself leave out what has
  // lapsed.
  EXPECT_EQ(registry_.size(), 0u);
}

// Dropping the expired ones tells when the last one in force expires, and nothing once none is.
TEST_F(SelfChangesTest, DroppingTheExpiredTellsWhenTheLastOneExpires) {
  auto virtualClock = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped(virtualClock);
  // The expiry times below are compared for equality, which works because virtual time moves only
  // through advance.
  const auto start = clock::now();
  EXPECT_EQ(registry_.dropExpired(), std::nullopt);
  registry_.expect(dir_ + "/short", kEventFlagItemRemoved, std::nullopt, std::chrono::seconds(2));
  registry_.expect(dir_ + "/long", kEventFlagItemRemoved, std::nullopt, std::chrono::seconds(8));
  EXPECT_EQ(registry_.dropExpired(), start + std::chrono::seconds(8));
  virtualClock->advance(std::chrono::seconds(3));
  // At 3 seconds the 2-second entry is gone, yet the answer is unchanged, since it follows the
  // latest expiry and not the next one.
  EXPECT_EQ(registry_.dropExpired(), start + std::chrono::seconds(8));
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_TRUE(registry_.matches(dir_ + "/long", kEventFlagItemRemoved));
  // 3 + 5 = 8 lands exactly on the expiry of the long entry, which already counts as expired at
  // that instant.
  virtualClock->advance(std::chrono::seconds(5));
  EXPECT_EQ(registry_.dropExpired(), std::nullopt);
  EXPECT_EQ(registry_.size(), 0u);
  registry_.expect(dir_ + "/again", kEventFlagItemRemoved);
  EXPECT_TRUE(registry_.matches(dir_ + "/again", kEventFlagItemRemoved));
}

// Thousands of announcements, once expired and dropped, leave none of their memory behind.
TEST_F(SelfChangesTest, ExpiredAnnouncementsDroppedLeaveNoMemoryBehind) {
  auto virtualClock = std::make_shared<clock::VirtualClock>();
  clock::ScopedClock scoped(virtualClock);
  const auto before = platform::testing::bytesInUse();
  if (!before) GTEST_SKIP() << "the allocator's counts are not known";
  for (size_t i = 0; i < SelfChanges::kMaxEntries; ++i)
    registry_.expect(dir_ + "/Downloads/quarantined-file-" + std::to_string(i), kEventFlagItemRemoved);
  // Shows that the counts do see the entries, by at least 256 KiB. Without this the final check
  // could pass while measuring nothing.
  EXPECT_GT(*platform::testing::bytesInUse(), *before + (size_t(256) << 10));
  virtualClock->advance(SelfChanges::kDefaultHold);
  EXPECT_EQ(registry_.dropExpired(), std::nullopt);
  // The 16 KiB is slack for unrelated allocations. Emptying a container that keeps its capacity
  // would not be enough to pass.
  EXPECT_LT(*platform::testing::bytesInUse(), *before + (size_t(16) << 10));
}

TEST_F(SelfChangesTest, TheRegistryStaysBounded) {
  // All the paths differ, so each call needs an entry of its own and the last 50 push out f0 to
  // f49.
  for (size_t i = 0; i < SelfChanges::kMaxEntries + 50; ++i)
    registry_.expect(dir_ + "/f" + std::to_string(i), kEventFlagItemRemoved);
  EXPECT_EQ(registry_.size(), SelfChanges::kMaxEntries);
  EXPECT_FALSE(registry_.matches(dir_ + "/f0", kEventFlagItemRemoved)) << "the oldest went first";
  EXPECT_TRUE(registry_.matches(dir_ + "/f" + std::to_string(SelfChanges::kMaxEntries + 49), kEventFlagItemRemoved));
}

}  // namespace
}  // namespace platform::fsevents
