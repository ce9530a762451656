/*
 * Checks how system paths are placed below a replaceable root, how they are turned back into names
 * to show, and how a user's desktop folders are found. The Root and UserFolders tests hold a
 * ScopedRoot while they run, because path(), directory(), homeOf() and their kin answer for the
 * root in force. The UserDirs test hands text straight to the parser. The UserFolders tests build
 * a real home in a temporary folder and change the owner of files in it, which takes root's
 * rights.
 */
#include "platform/root/Root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/root/UserDirs.h"
#include "platform/testing/TempFolder.h"

using namespace platform;

// Many rows come in pairs, one that moves and a near neighbour that must not: Aegiron moves and
// AegironX stays, /bin/launchctl moves and /bin/sh stays. "//var//run/" shows that doubled and
// trailing slashes do not hinder a match.
TEST(Root, MapsTheSystemsPlacesToTheirLinuxPlacesUnderTheRoot) {
  // Given with a trailing slash, which directory() is expected to drop; the joined paths then have
  // no double slash.
  root::ScopedRoot scoped("/tmp/agroot/");
  struct Case { const char* in; const char* out; };
  Case cases[] = {
      {"/Library/Application Support/Aegiron", "/tmp/agroot/var/lib/aegiron"},
      {"/Library/Application Support/Aegiron/sorv/a", "/tmp/agroot/var/lib/aegiron/sorv/a"},
      {"/Library/Application Support/AegironX", "/tmp/agroot/Library/Application Support/AegironX"},
      // Places of others are not the product's: they stay where they are.
      {"/Library/Application Support/Other/data", "/tmp/agroot/Library/Application Support/Other/data"},
      {"/Library/Caches/com.veltrano.Aegiron", "/tmp/agroot/var/cache/aegiron/com.veltrano.Aegiron"},
      {"/Library/Logs", "/tmp/agroot/var/log/aegiron"},
      {"/Library/Logs/Aegiron/AGDaemon.log", "/tmp/agroot/var/log/aegiron/Aegiron/AGDaemon.log"},
      {"/Library/LaunchDaemons/x.plist", "/tmp/agroot/etc/aegiron/LaunchDaemons/x.plist"},
      {"/Library/LaunchAgents", "/tmp/agroot/etc/aegiron/LaunchAgents"},
      {"/Library/Preferences/com.veltrano.Aegiron.plist", "/tmp/agroot/etc/aegiron/Preferences/com.veltrano.Aegiron.plist"},
      {"/Library", "/tmp/agroot/Library"},
      {"/Applications", "/tmp/agroot/opt"},
      {"/Applications/Aegiron.app/Contents", "/tmp/agroot/opt/Aegiron.app/Contents"},
      {"/ApplicationsX", "/tmp/agroot/ApplicationsX"},  // whole components only
      {"/var/db/aglaunchd/disabled.plist", "/tmp/agroot/var/lib/aegiron/db/aglaunchd/disabled.plist"},
      {"/bin/launchctl", "/tmp/agroot/usr/local/sbin/launchctl"},
      {"/bin/sh", "/tmp/agroot/bin/sh"},
      {"/Users", "/tmp/agroot/home"},
      {"/Users/demo", "/tmp/agroot/home/demo"},
      {"/Users/demo/Downloads/a.com", "/tmp/agroot/home/demo/Downloads/a.com"},  // no user-dirs.dirs here
      {"/Users/demo/.trash/Aegiron.app", "/tmp/agroot/home/demo/.local/share/Trash/files/Aegiron.app"},
      {"/Users/demo/Library/Preferences/x.plist", "/tmp/agroot/home/demo/.config/aegiron/Preferences/x.plist"},
      {"/Users/demo/Library/Caches/com.veltrano.Aegiron", "/tmp/agroot/home/demo/.cache/aegiron/com.veltrano.Aegiron"},
      {"/Users/demo/Libraryx", "/tmp/agroot/home/demo/Libraryx"},
      {"/Users/demo/.trashx", "/tmp/agroot/home/demo/.trashx"},
      {"/etc/os-release", "/tmp/agroot/etc/os-release"},
      {"/home/ann/x", "/tmp/agroot/home/ann/x"},  // a Linux name stays what it is
      {"/var/lib/aegiron", "/tmp/agroot/var/lib/aegiron"},
      {"/", "/tmp/agroot"},
      {"//var//run/", "/tmp/agroot/run/aegiron"},
      {"relative/file", "relative/file"},  // relative paths are not system paths: unchanged
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(root::path(c.in), c.out) << c.in;
  EXPECT_EQ(root::directory(), "/tmp/agroot");
  // under() takes its root as an argument, so the scoped root does not show in the result. An
  // empty root adds no prefix, yet the place is still mapped: /Applications becomes /opt.
  EXPECT_EQ(root::under("/other/", "/Users/a"), "/other/home/a");
  EXPECT_EQ(root::under("", "/Applications"), "/opt");
}

// systemPath() takes off the root and nothing more; it does not undo the mapping of places.
TEST(Root, PathsUnderTheRootAreShownAsTheSystemNamesThem) {
  root::ScopedRoot scoped("/tmp/agroot");
  struct Case { const char* in; const char* out; };
  Case cases[] = {
      {"/tmp/agroot/home/demo/下载/a.com", "/home/demo/下载/a.com"},
      {"/tmp/agroot", "/"},
      {"/tmp/agroot/", "/"},
      {"/tmp/agrootless/a.com", "/tmp/agrootless/a.com"},  // a neighbour of the root, not below it
      {"/home/demo/a.com", "/home/demo/a.com"},
      {"其它文件", "其它文件"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(root::systemPath(c.in), c.out) << c.in;
  // The round trip does not return to its start: /Users/demo/a.txt becomes
  // /tmp/agroot/home/demo/a.txt, and without the root that is /home/demo/a.txt, the Linux name.
  EXPECT_EQ(root::systemPath(root::path("/Users/demo/a.txt")), "/home/demo/a.txt");
  EXPECT_EQ(root::systemPath(root::path("/Library/Logs")), "/var/log/aegiron");
  // Takes over from the root above until the test ends. With "/" as root there is no prefix to
  // take off, and the leading slash must survive.
  root::ScopedRoot slash("");
  EXPECT_EQ(root::systemPath("/home/demo/a.txt"), "/home/demo/a.txt");
}

// An empty root means "/". Places are still mapped, so /Library/Logs moves even here, and "/"
// itself must not shrink to an empty string.
TEST(Root, SlashRootLeavesPathsAlone) {
  root::ScopedRoot scoped("");
  EXPECT_EQ(root::directory(), "/");
  EXPECT_EQ(root::path("/Library/Logs"), "/var/log/aegiron");
  EXPECT_EQ(root::path("/etc/os-release"), "/etc/os-release");
  EXPECT_EQ(root::path("/"), "/");
}

// The inner root ends with its block, and the outer one must then be back in force, not the
// default.
TEST(Root, ScopedRootRestoresThePreviousRoot) {
  root::ScopedRoot outer("/a");
  {
    root::ScopedRoot inner("/b");
    EXPECT_EQ(root::directory(), "/b");
  }
  EXPECT_EQ(root::directory(), "/a");
}

// Only the first character and the ending are checked, so the test holds whatever directory it is
// started from.
TEST(Root, RelativeRootBecomesAbsolute) {
  root::ScopedRoot scoped("some/dir");
  EXPECT_EQ(root::directory().front(), '/');
  EXPECT_TRUE(root::directory().ends_with("/some/dir"));
}

TEST(Root, HomesAndRuntimePaths) {
  root::ScopedRoot scoped("/r");
  EXPECT_EQ(root::usersFolder(), "/r/home");
  EXPECT_EQ(root::homeOf("alice"), "/r/home/alice");
  // The home is passed as a real path, root included, while the second argument uses the system's
  // naming and is mapped on the way.
  EXPECT_EQ(root::inHome("/r/home/alice", "Desktop/x"), "/r/home/alice/Desktop/x");
  EXPECT_EQ(root::inHome("/r/home/alice", "Library/Preferences/x.plist"), "/r/home/alice/.config/aegiron/Preferences/x.plist");
  // Inside a home, Library/Logs goes below .config/aegiron, unlike the system-wide /Library/Logs,
  // which goes to /var/log/aegiron. Caches have a place of their own in both.
  EXPECT_EQ(root::belowHome("Library/Logs/DiagnosticReports"), ".config/aegiron/Logs/DiagnosticReports");
  EXPECT_EQ(root::belowHome("/Library/Caches/c"), ".cache/aegiron/c");
  EXPECT_EQ(root::belowHome("Documents/x"), "Documents/x");
  // A slash at the end of the home or at the start of the rest must not double up in the result.
  EXPECT_EQ(root::inHome("/r/home/alice/", "/.trash"), "/r/home/alice/.local/share/Trash/files");
  EXPECT_EQ(root::inHome("/r/home/alice", ""), "/r/home/alice");
  EXPECT_EQ(root::runPath("distnote"), "/r/run/aegiron/distnote");
  EXPECT_EQ(root::runPath("xpc/x.sock"), "/r/run/aegiron/xpc/x.sock");
  EXPECT_EQ(root::runPath(), "/r/run/aegiron");
  // A user name becomes exactly one path component. Names such as ".." or "a/b" would lead to
  // another folder than a home directly below the users' folder, so homeOf() throws instead of
  // returning a path.
  for (const char* bad : {"", ".", "..", "../etc", "a/b"}) {
    EXPECT_FALSE(root::isValidUserName(bad)) << bad;
    EXPECT_THROW(root::homeOf(bad), std::invalid_argument) << bad;
  }
  // The explicit length keeps the NUL inside the view. As a C string the name would end after "a"
  // and so mean another user's home.
  EXPECT_THROW(root::homeOf(std::string_view("a\0b", 3)), std::invalid_argument);
}

TEST(UserDirs, ParsesTheThreeFoldersTheDesktopNames) {
  using root::UserDir;
  // An empty optional means the key gave no value. That differs from UserDir{true, ""}, which is
  // what a bare "$HOME" gives.
  struct Case {
    const char* text;
    std::optional<UserDir> documents, download, desktop;
  };
  // With "$HOME/" the value is 6 + 4096 = 4102 bytes, over the limit. The string needs a name
  // because the table keeps only a pointer to its text.
  const std::string longValue = "XDG_DESKTOP_DIR=\"$HOME/" + std::string(root::kMaxUserDirValue, 'a') + "\"\n";
  // The escape row holds a\"b\\c in the file's text and must give a"b\c. Among the refused rows
  // are a quote left open, a backslash with nothing after it, and a key behind "export".
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n",
       UserDir{true, "文档"}, UserDir{true, "下载"}, UserDir{true, "桌面"}},
      {"# comment XDG_DESKTOP_DIR=\"$HOME/no\"\n  XDG_DESKTOP_DIR = \"$HOME/My Desk\"", {}, {}, UserDir{true, "My Desk"}},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\nXDG_DOCUMENTS_DIR=\"$HOME\"", UserDir{true, ""}, UserDir{false, "/srv/dl"}, {}},
      {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\\\\c\"", {}, {}, UserDir{true, "a\"b\\c"}},  // escapes
      {"XDG_DESKTOP_DIR=\"$HOME/first\"\nXDG_DESKTOP_DIR=\"$HOME/last\"", {}, {}, UserDir{true, "last"}},
      {"XDG_DESKTOP_DIR=\"relative\"\nXDG_DOWNLOAD_DIR=\"$HOMEx/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/open", {}, {}, {}},
      {"XDG_DESKTOP_DIRS=\"$HOME/a\"\nexport XDG_DOWNLOAD_DIR=\"$HOME/b\"\nXDG_MUSIC_DIR=\"$HOME/c\"", {}, {}, {}},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\nXDG_DOCUMENTS_DIR=\"$HOME/a\\", {}, {}, {}},
      {longValue.c_str(), {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto dirs = root::parseUserDirs(c.text);
    EXPECT_EQ(dirs.documents, c.documents) << c.text;
    EXPECT_EQ(dirs.download, c.download) << c.text;
    EXPECT_EQ(dirs.desktop, c.desktop) << c.text;
  }
  // Only the first kMaxUserDirsBytes are read.
  std::string padded(root::kMaxUserDirsBytes, '\n');
  // The newlines fill the limit exactly, so the assignment starts at the first byte that is not
  // read.
  EXPECT_FALSE(root::parseUserDirs(padded + "XDG_DESKTOP_DIR=\"$HOME/late\"").desktop);
}

// A home under a root of its own, owned by uid (the test runs as root to give it away).
class UserFolders : public ::testing::Test {
 protected:
  // The scoped root is a member and so already in force here; homeOf() therefore answers with a
  // folder inside the temporary one.
  void SetUp() override {
    home = root::homeOf("ann");
    std::filesystem::create_directories(home + "/.config");
  }
  void writeDirs(const std::string& text) {
    std::string f = home + "/.config/user-dirs.dirs";
    // Each write makes a new file, so no owner or link is carried over from the old one. Removing
    // a file that is not there is no error.
    std::filesystem::remove(f);
    platform::testing::writeFile(f, text);
  }
  // The tests rewrite the file between calls, so the answer must follow its present state and not
  // an earlier reading.
  std::string folder(root::UserFolder which) { return root::userFolder(home, which); }

  // The order of the members matters: scoped takes its path from dir, so dir is built first, and
  // the previous root is back before dir is destroyed.
  platform::testing::TempDir dir;
  root::ScopedRoot scoped{dir.path()};
  std::string home;
};

TEST_F(UserFolders, TheNamedFolderCountsOnlyInsideTheHomeAndHers) {
  namespace fs = std::filesystem;
  // "gone" is made here with the others and removed again before the refused cases.
  for (const char* d : {"文档", "下载", "桌面", "Downloads", "sub/deep", "theirs", "gone"}) fs::create_directories(home + "/" + d);
  fs::create_directories(dir.path() + "/srv/dl");
  fs::create_directory_symlink(home + "/sub", home + "/link");
  writeDirs("XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_DOWNLOAD_DIR=\"/home/ann/下载\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
  EXPECT_EQ(folder(root::UserFolder::Documents), home + "/文档");
  // The file says /home/ann, without the temporary root, so the value has to be placed under the
  // root before it can be compared with the home.
  EXPECT_EQ(folder(root::UserFolder::Downloads), home + "/下载");  // an absolute Linux name inside the home
  EXPECT_EQ(folder(root::UserFolder::Desktop), home + "/桌面");
  // path() and inHome() follow the named folder too: the component "Downloads" is replaced and the
  // rest of the path kept.
  EXPECT_EQ(root::path("/Users/ann/Downloads/a.com"), home + "/下载/a.com");
  EXPECT_EQ(root::inHome(home, "Desktop"), home + "/桌面");

  // An assertion, because the "theirs" case would prove nothing if the folder kept its owner.
  ASSERT_EQ(::chown((home + "/theirs").c_str(), 4242, 4242), 0);
  fs::remove(home + "/gone");
  struct Case { const char* value; const char* why; };
  // Several of these lead to folders that do exist, so it is the route or the place that is
  // refused: $HOME/../../srv/dl reaches the srv/dl made above, and $HOME/sub/../sub ends inside
  // the home. /home/annex begins with the text "/home/ann" but is not below it.
  const Case refused[] = {
      {"/srv/dl", "outside the home"},
      {"$HOME/../../srv/dl", "climbs out"},
      {"$HOME/sub/../sub", "a .. inside"},
      {"$HOME/link/deep", "a link on the way"},
      {"$HOME/link", "a link"},
      {"$HOME/theirs", "another user's folder"},
      {"$HOME/gone", "not there"},
      {"$HOME", "the home itself"},
      {"/home/annex/下载", "a neighbour of the home"},
  };
  for (const auto& c : refused) {
    writeDirs(std::string("XDG_DOWNLOAD_DIR=\"") + c.value + "\"\n");
    // A refused value is no error: the answer falls back to the English name in the home.
    EXPECT_EQ(folder(root::UserFolder::Downloads), home + "/Downloads") << c.why;
  }
  writeDirs("XDG_DOWNLOAD_DIR=\"$HOME/sub/deep\"\n");
  // The same folder that was refused as link/deep counts when it is named without the link.
  EXPECT_EQ(folder(root::UserFolder::Downloads), home + "/sub/deep");
  // No Desktop folder was made in this home, so the fallback is a name and no promise that the
  // folder exists.
  EXPECT_EQ(folder(root::UserFolder::Desktop), home + "/Desktop");  // not named: the English name
}

// Each step puts something in the file's place that would name 下载 if it were read, or, with the
// FIFO, would block. The fallback "Downloads" thus shows that it was passed over.
TEST_F(UserFolders, TheFileCountsOnlyAsARegularFileOfTheOwnerOrRoot) {
  namespace fs = std::filesystem;
  fs::create_directories(home + "/下载");
  writeDirs("XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  // Shows first that the file works as written, so that the change of owner alone explains the
  // next result.
  ASSERT_EQ(folder(root::UserFolder::Downloads), home + "/下载");
  // Another user's file is not hers.
  ASSERT_EQ(::chown((home + "/.config/user-dirs.dirs").c_str(), 4242, 4242), 0);
  EXPECT_EQ(folder(root::UserFolder::Downloads), home + "/Downloads");
  // A link to a file elsewhere is not followed, nor a linked .config folder.
  platform::testing::writeFile(dir.path() + "/elsewhere", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  // create_symlink() fails when the name is taken, so the old file has to go first.
  fs::remove(home + "/.config/user-dirs.dirs");
  fs::create_symlink(dir.path() + "/elsewhere", home + "/.config/user-dirs.dirs");
  EXPECT_EQ(folder(root::UserFolder::Downloads), home + "/Downloads");
  // The folder still holds the link, and a plain remove() fails on a folder that is not empty.
  fs::remove_all(home + "/.config");
  fs::create_directories(dir.path() + "/cfg");
  fs::copy_file(dir.path() + "/elsewhere", dir.path() + "/cfg/user-dirs.dirs");
  // Here user-dirs.dirs is a regular file again and only the folder above it is a link, so
  // checking the last component alone would not be enough.
  fs::create_directory_symlink(dir.path() + "/cfg", home + "/.config");
  EXPECT_EQ(folder(root::UserFolder::Downloads), home + "/Downloads");
  // A FIFO in its place does not stall the reader.
  fs::remove(home + "/.config");
  fs::create_directories(home + "/.config");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a reader
  // that blocks would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((home + "/.config/user-dirs.dirs").c_str(), 0644), 0);
  EXPECT_EQ(folder(root::UserFolder::Downloads), home + "/Downloads");
}
