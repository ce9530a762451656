// CommonFunc and the path helper.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGLogUtil.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "frameworks/AGCommon/CommonFunc.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/root/Root.h"
#include "platform/testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {
// Checks the common helpers against real files in a temporary folder: digests, moves, path
// comparison, log names, launching a bundle and the stored user state. This small writer creates
// the files, replacing any earlier content, in binary mode so that the bytes on disk are exactly
// those given. Where a helper works on absolute system paths, a ScopedRoot redirects them for the
// length of the test.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(CommonFunc, FileMd5) {
  platform::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  write(dir / "abc", "abc");
  write(dir / "empty", "");
  EXPECT_EQ(CommonFunc::getFileMd5WithPath((dir / "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
  // An empty file still has a digest, that of no bytes at all. It must not be mistaken for the
  // failures below.
  EXPECT_EQ(CommonFunc::getFileMd5WithPath((dir / "empty").string()), "d41d8cd98f00b204e9800998ecf8427e");
  // A missing file and a folder both give no value, so a caller has to test the result before
  // using it.
  EXPECT_FALSE(CommonFunc::getFileMd5WithPath((dir / "missing").string()));
  EXPECT_FALSE(CommonFunc::getFileMd5WithPath(dir.string()));
}

TEST(CommonFunc, MoveKeepsAnExistingDestinationUnlessAskedToReplace) {
  platform::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  write(dir / "a", "new");
  write(dir / "b", "old");
  EXPECT_FALSE(CommonFunc::moveFileAtPath((dir / "a").string(), (dir / "b").string(), false));
  // The refused move left the destination with its old content ("old") and the source in place.
  EXPECT_EQ(CommonFunc::getFileMd5WithPath((dir / "b").string()), "149603e6c03516362a8da23f624db945");
  EXPECT_TRUE(fs::exists(dir / "a"));
  // With replacing allowed the same move succeeds: b takes over the content of a, and a is gone.
  EXPECT_TRUE(CommonFunc::moveFileAtPath((dir / "a").string(), (dir / "b").string(), true));
  EXPECT_FALSE(fs::exists(dir / "a"));
  std::ifstream in(dir / "b");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "new");
  // Permission to replace does not help when there is no source.
  EXPECT_FALSE(CommonFunc::moveFileAtPath((dir / "missing").string(), (dir / "c").string(), true));
}

TEST(CommonFunc, IsParentPathComparesWholeComponents) {
  // "/a/b" is a prefix of "/a/bc/f" as text, but the component there is "bc", so it is no parent.
  // A trailing slash makes no difference, a path is not its own parent, the root is the parent of
  // "/a", and an empty parent matches nothing.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b", "/a/b/c", true},  {"/a/b/", "/a/b/c", true}, {"/a/b", "/a/bc/f", false},
      {"/a/b", "/a/b", false},   {"/", "/a", true},         {"", "/a", false},
      {"/a/b/c", "/a/b", false},
  };
  for (auto [parent, path, expected] : cases) EXPECT_EQ(isParentPath(parent, path), expected) << parent << " " << path;
}

TEST(AGLogUtil, TheSuffixStaysOneFileName) {
  platform::root::ScopedRoot root("/r");
  // Each slash in the suffix becomes an underscore, so "x/../y" ends up as "x_.._y". The dots are
  // then part of a name and cannot lead out of the log folder.
  EXPECT_EQ(AGLogUtil::logFilePath("x/../y"), platform::root::path("/Library/Logs/Aegiron/") + "/" + std::string(program_invocation_short_name) +
                                                  "_x_.._y.log");
  // Without a suffix the underscore before it is dropped too, leaving the program's short name and
  // ".log".
  EXPECT_EQ(AGLogUtil::logFilePath(), platform::root::path("/Library/Logs/Aegiron") + "/" + std::string(program_invocation_short_name) + ".log");
}

TEST(AGAppRunningUtil, TheHomeFolderIsNoneUntilSet) {
  AGAppRunningUtil util;
  EXPECT_FALSE(util.userHomeDir());
  util.setUserHomeDir("/Users/a");
  EXPECT_EQ(util.userHomeDir(), "/Users/a");
  // The executable is expected to bear the bundle's name without ".app".
  EXPECT_EQ(AGAppRunningUtil::executableOfBundle("/Applications/Aegiron.app"),
            "/Applications/Aegiron.app/Contents/MacOS/Aegiron");
}

TEST(AGAppRunningUtil, LaunchesABundleDetachedWithItsArguments) {
  platform::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  fs::path exe = dir / "Tool.app/Contents/MacOS/Tool";
  fs::create_directories(exe.parent_path());
  write(exe, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n");
  // A file made by write() is not executable, and without this the launch would fail.
  fs::permissions(exe, fs::perms(0755));
  auto child = AGLaunchBundle((dir / "Tool.app").string(), {"AGAppRunningNormal"});
  ASSERT_TRUE(child.ok()) << child.error().description();
  // The arguments file is complete only when the script has ended, so it must be waited for before
  // reading.
  EXPECT_TRUE(child.value()->waitForExit().exited());
  std::ifstream in(exe.parent_path() / "args");
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "AGAppRunningNormal");
}

TEST(AGUserInfoManager, TeamUserAndParentalControlStateComeFromTheirFilesUnderTheRoot) {
  platform::testing::TempDir tmp;
  const fs::path root = tmp.path();
  // Has to come before the first query, so that both default paths lead into the temporary folder
  // and not to the machine's own files.
  platform::root::ScopedRoot scoped(root.string());
  EXPECT_FALSE(AGUserInfoManager::isUserInfoExist()) << "no file: no user";
  EXPECT_FALSE(AGPCMCommonManager::sharedManager().isEnabled());
  fs::create_directories(root / "Library/Application Support/Aegiron/AGCommon");
  auto users = platform::defaults::UserDefaults::atPath(AGUserInfoManager::defaultPath());
  // Stores the key with an empty name, which is a different case from the missing file above but
  // must give the same answer.
  ASSERT_TRUE(users->set(AGUserInfoManager::kUserNameKey, platform::Value(std::string())).ok());
  EXPECT_FALSE(AGUserInfoManager::isUserInfoExist()) << "an empty name is nobody";
  ASSERT_TRUE(users->set(AGUserInfoManager::kUserNameKey, platform::Value(std::string("team-user"))).ok());
  EXPECT_TRUE(AGUserInfoManager::isUserInfoExist());
  // Deleting through the manager must be seen by the static query straight away.
  AGUserInfoManager::sharedManager().deleteUserInfo();
  EXPECT_FALSE(AGUserInfoManager::isUserInfoExist());
  ASSERT_TRUE(platform::defaults::UserDefaults::atPath(AGPCMCommonManager::defaultPath())
                  ->set(AGPCMCommonManager::kEnabledKey, platform::Value(true)).ok());
  // The same shared manager answered false earlier in this test, so it has to notice the file
  // written since and not hold on to its first answer.
  EXPECT_TRUE(AGPCMCommonManager::sharedManager().isEnabled());
}
