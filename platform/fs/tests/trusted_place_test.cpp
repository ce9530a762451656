/*
 * Checks how folders and files are vetted by owner, type and mode, using real items in temporary
 * folders. The first test runs as any user and covers folders that are created, tightened or
 * refused; the second hands items to another user, so it needs root. Both read the modes back
 * afterwards, because the repair matters as much as the returned status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/fs/FileSystem.h"
#include "platform/fs/TrustedPlace.h"
#include "platform/testing/TempFolder.h"

namespace platform::fs {
namespace {

using testing::modeOf;

TEST(TrustedPlace, FoldersAreMadeRepairedOrRefused) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    // What stands at <dir>/a/b before the check.
    std::function<void(const std::string& a, const std::string& b)> setUp;
    bool trusted;
    // Refused rows carry 0 here, and the loop does not read it.
    mode_t aMode, bMode;  // after the check (trusted cases)
  } cases[] = {
      {"missing: made", [](const std::string&, const std::string&) {}, true, 0755, 0755},
      {"open folders of the owner: repaired",
       [](const std::string& a, const std::string& b) {
         // An ASSERT in a lambda leaves only the lambda, so the check still runs after a failed
         // set-up. Both folders should lose write access for group and others: 0777 and 0775 each
         // become 0755.
         ASSERT_TRUE(createDirectories(b).ok());
         ::chmod(a.c_str(), 0777);
         ::chmod(b.c_str(), 0775);
       },
       true, 0755, 0755},
      {"sticky folder above: kept",
       [](const std::string& a, const std::string& b) {
         // With the sticky bit, users cannot remove or rename each other's entries, so 01777 is
         // expected to stay while b below it is 0755.
         ASSERT_TRUE(createDirectories(b).ok());
         ::chmod(a.c_str(), 01777);
       },
       true, 01777, 0755},
      {"a symbolic link in its place",
       [](const std::string& a, const std::string& b) {
         // The link's target is a real folder, so the refusal comes from the link itself and not
         // from a dangling target.
         ASSERT_TRUE(createDirectories(a + "/elsewhere").ok());
         ASSERT_EQ(::symlink((a + "/elsewhere").c_str(), b.c_str()), 0);
       },
       false, 0, 0},
      {"a file in its place",
       [](const std::string& a, const std::string& b) {
         ASSERT_TRUE(createDirectories(a).ok());
         ASSERT_TRUE(writeFileAtomically(b, "x").ok());
       },
       false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh folder, so no set-up sees what an earlier one left.
    testing::TempDir dir;
    const std::string a = dir.path() + "/a", b = a + "/b";
    c.setUp(a, b);
    auto st = ensureTrustedFolder(b, me);
    EXPECT_EQ(st.ok(), c.trusted) << (st.ok() ? "" : st.error().description());
    if (c.trusted) {
      EXPECT_EQ(modeOf(a), c.aMode);
      EXPECT_EQ(modeOf(b), c.bMode);
    }
  }
}

TEST(TrustedPlace, PlacesOfAnotherUserAreRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  testing::TempDir dir;
  const std::string folder = dir.path() + "/f", file = folder + "/db";
  ASSERT_TRUE(createDirectories(folder).ok());
  ASSERT_TRUE(writeFileAtomically(file, "rows", 0666).ok());
  ::chmod(file.c_str(), 0666);
  // The owner's own open file is repaired; a missing one is fine.
  EXPECT_TRUE(checkTrustedFile(file, 0).ok());
  // 0666 without write access for group and others is 0644.
  EXPECT_EQ(modeOf(file), mode_t(0644));
  EXPECT_TRUE(checkTrustedFile(folder + "/missing", 0).ok());
  // Another user's file, or a folder of another user, is refused as it is.
  ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
  // The expected owner is still 0 while the file now belongs to 4321, a number that needs no
  // account.
  auto st = checkTrustedFile(file, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().localizedDescription().find("owned by uid 4321"), std::string::npos);
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);
  ::chmod(folder.c_str(), 0777);
  EXPECT_FALSE(ensureTrustedFolder(folder, 0).ok());
  // An unchanged 0777 shows that the refusal did not alter the mode first.
  EXPECT_EQ(modeOf(folder), mode_t(0777));
}

}  // namespace
}  // namespace platform::fs
