// The console user: the active user of the machine's seat as the login manager records it, and
// only from a file of root's that no one else may change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "frameworks/AGCommon/AGConsoleUser.h"
#include "platform/root/Root.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

namespace {

namespace fsys = std::filesystem;

// Feeds seat files of varying content, owner and mode to the console user lookup and checks which
// of them are believed. The files lie under a temporary root that ScopedRoot puts in place of the
// real one. The first part covers the uid alone, then a link and a missing file, and the last part
// adds the home folder. Giving files to other users needs root, so the test must run as root.
TEST(ConsoleUser, IsTheSeatsActiveUserFromAFileOfRoots) {
  const std::string root = platform::testing::makeTempFolder("console-user");
  platform::root::ScopedRoot scoped(root);
  const std::string seat = root + "/run/systemd/seats/seat0";
  fsys::create_directories(fsys::path(seat).parent_path());
  // Only the first row passes every condition. "12x" is refused as a whole and not read as 12, and
  // the last two rows carry a good uid but fail on mode 0666 or on owner 1234.
  struct Case {
    const char* name;
    std::string text;
    uid_t owner;
    mode_t mode;
    std::optional<uid_t> expected;
  } cases[] = {
      {"the active session's user", "# written by logind\nACTIVE=c2\nACTIVE_UID=1234\nSESSIONS=c2 c3\n", 0, 0644, 1234},
      {"no active session", "ACTIVE=\nSESSIONS=\n", 0, 0644, std::nullopt},
      {"root's session is no console user", "ACTIVE_UID=0\n", 0, 0644, std::nullopt},
      {"a value that is not a uid", "ACTIVE_UID=12x\n", 0, 0644, std::nullopt},
      {"an empty value", "ACTIVE_UID=\n", 0, 0644, std::nullopt},
      {"a file another user may change", "ACTIVE_UID=1234\n", 0, 0666, std::nullopt},
      {"a file of another user", "ACTIVE_UID=1234\n", 1234, 0644, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::testing::writeFile(seat, c.text));
    // The same file is reused from row to row, so owner and mode are set each time and nothing
    // carries over from the row before.
    ASSERT_EQ(::chown(seat.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(seat.c_str(), c.mode), 0);
    EXPECT_EQ(AGActiveConsoleUid(), c.expected);
  }
  // A link in the file's place is not followed.
  const std::string elsewhere = root + "/elsewhere";
  // The target's text would give 1234 if it were read, so an empty result shows that the link was
  // not followed.
  ASSERT_TRUE(platform::testing::writeFile(elsewhere, "ACTIVE_UID=1234\n"));
  fsys::remove(seat);
  fsys::create_symlink(elsewhere, seat);
  EXPECT_EQ(AGActiveConsoleUid(), std::nullopt);
  fsys::remove(seat);
  EXPECT_EQ(AGActiveConsoleUid(), std::nullopt);

  // The user, with the stored home when it is that user's.
  ASSERT_TRUE(platform::testing::writeFile(seat, "ACTIVE_UID=1234\n"));
  // The file was removed above and is new here, so its mode is set outright and does not depend on
  // the umask.
  ASSERT_EQ(::chmod(seat.c_str(), 0644), 0);
  const std::string home = platform::root::under(root, "/Users/alice"), other = platform::root::under(root, "/Users/bob");
  fsys::create_directories(home);
  fsys::create_directories(other);
  ASSERT_EQ(::chown(home.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chown(other.c_str(), 1235, 1235), 0);
  auto user = AGActiveConsoleUser(home);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 1234u);
  EXPECT_EQ(user->home, home);
  // Bob's folder belongs to 1235 while the active user is 1234. The uid must still be reported,
  // but this home must not be handed out with it.
  user = AGActiveConsoleUser(other);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 1234u);
  EXPECT_NE(user->home, other);
  fsys::remove_all(root);
}

}  // namespace
