// The system installed with scripts/install into a root laid out as a Debian machine, started by
// its system unit's command: two users live in /home, Ann with a Chinese desktop whose
// user-dirs.dirs names 文档, 下载 and 桌面, Bea whose file names a download folder outside her home.
// Real-time protection and the quick scan protect the folders the users' desktops name, not the
// one outside; the deletion guard brings the bundle back from the freedesktop trash; the full scan
// walks the whole root; scripts/uninstall leaves the machine as it found it but for the quarantine.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "platform/proc/Child.h"
#include "platform/proc/Command.h"
#include "platform/root/Root.h"
#include "platform/testing/Testing.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/Supervisor.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Value;
namespace fs = std::filesystem;

namespace debian_install {

constexpr uid_t kAnn = 4301, kBea = 4302;

std::string testString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

void writeAs(const std::string& path, const std::string& text, uid_t owner) {
  ASSERT_TRUE(platform::testing::writeFile(path, text)) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void mkdirAs(const std::string& path, uid_t owner) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// Every path below root (relative, links not followed).
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

std::shared_ptr<AGTrojanScanTask> task(int64_t type) {
  auto t = std::make_shared<AGTrojanScanTask>();
  t->scanType = type;
  return t;
}

// The command of the unit's ExecStart line.
std::string execStart(const std::string& unit) {
  std::ifstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ExecStart=", 0) == 0) return line.substr(10);
  return {};
}

class DebianInstall : public ::testing::Test {
 protected:
  DebianInstall() {
    // A root of Debian's own: nothing of the fixture's template, the places Debian has.
    for (auto& e : fs::directory_iterator(fx.root())) fs::remove_all(e.path());
    for (const char* d : {"/opt", "/usr/local/sbin", "/etc/systemd/system/multi-user.target.wants", "/var/lib",
                          "/var/cache", "/var/log", "/run", "/home", "/srv"})
      fs::create_directories(fx.root() + d);
    fs::create_symlink("/lib/systemd/system/ssh.service", fx.root() + "/etc/systemd/system/multi-user.target.wants/ssh.service");
  }
  ~DebianInstall() override {
    if (launchd && launchd->isRunning()) {
      launchd->terminate();
      launchd->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
    }
    integration::killProcessesUnder(fx.root());
  }
  std::string home(const char* name) const { return fx.root() + "/home/" + name; }
  int script(const char* name, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{std::string(AEGIRON_SOURCE_DIR) + "/scripts/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::proc::CommandOptions o;
    o.timeout = std::chrono::minutes(2);
    auto r = platform::proc::runCommand(argv, o);
    if (!r || !r->termination.exited()) return -1;
    if (r->termination.status != 0) ADD_FAILURE() << r->standardOutput << r->standardError;
    return r->termination.status;
  }

  DaemonFixture fx{integration::Layout::InstalledBundle, "ag-debian"};
  std::shared_ptr<platform::proc::Child> launchd;
};

TEST_F(DebianInstall, ProtectsTheUsersWhoLiveThereAndUninstallsToWhatItFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing is root's";
  // Ann's desktop names her folders in Chinese; Bea's names a download folder outside her home.
  const std::string ann = home("ann"), bea = home("bea"), outside = fx.root() + "/srv/shared";
  mkdirAs(ann, kAnn);
  for (const char* d : {"/.config", "/文档", "/下载", "/桌面", "/Downloads", "/.local/share/Trash/files"}) mkdirAs(ann + d, kAnn);
  writeAs(ann + "/.config/user-dirs.dirs",
          "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n", kAnn);
  writeAs(ann + "/文档/notes.txt", "meeting notes\n", kAnn);
  mkdirAs(bea, kBea);
  for (const char* d : {"/.config", "/Documents", "/Downloads", "/Desktop"}) mkdirAs(bea + d, kBea);
  mkdirAs(outside, kBea);
  writeAs(bea + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/shared\"\n", kBea);
  writeAs(outside + "/shared.com", testString(), kBea);
  const auto before = listing(fx.root());

  ASSERT_EQ(script("install", {fx.root(), AEGIRON_BINARY_DIR}), 0);
  EXPECT_TRUE(fs::is_symlink(fx.root() + "/etc/systemd/system/multi-user.target.wants/aegiron.service"));
  const std::string command = execStart(fx.root() + "/etc/systemd/system/aegiron.service");
  ASSERT_FALSE(command.empty());
  platform::proc::SpawnOptions o;
  o.path = fx.root() + command;
  o.argv = {o.path};
  o.environment = fx.environment();
  o.stdinMode = platform::proc::Stdio::Null;
  auto started = platform::proc::Child::spawn(std::move(o));
  ASSERT_TRUE(started.ok());
  launchd = started.value();

  // The supervisor brings up the daemon from its job; it watches /opt and the six folders.
  integration::LogWatcher log(fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log"));
  ASSERT_TRUE(log.waitForLine("file monitor started: 7 folders watched, 0 could not be"));
  auto app = fx.startClient(ClientSpec::app());
  auto monitor = fx.startClient(ClientSpec::monitor());
  ASSERT_EQ(app->test(), "OK");
  ASSERT_EQ(monitor->test(), "OK");

  // The quick scan walks the folders the desktops name, the outside one not.
  app->send(kAGMsgScanTask, Value(task(0)));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished));
  std::set<std::string> walked;
  for (const auto& m : app->messages())
    if (auto f = m.msgData.objectAs<AGScanFolderMessage>())
      for (const auto& folder : f->folderData)
        if (folder->path.rfind(fx.root() + "/", 0) == 0) walked.insert(folder->path);  // not "other files"
  EXPECT_EQ(walked, (std::set<std::string>{ann + "/文档", ann + "/下载", ann + "/桌面", bea + "/Documents",
                                            bea + "/Downloads", bea + "/Desktop"}));

  // Real-time protection quarantines a marked file in each user's Downloads and Desktop.
  const std::set<std::string> marked = {ann + "/下载/a.com", ann + "/桌面/b.com", bea + "/Downloads/c.com",
                                        bea + "/Desktop/d.com"};
  // First one in the folder outside Bea's home, which real-time protection leaves alone.
  writeAs(outside + "/late.com", testString(), kBea);
  for (const auto& p : marked) writeAs(p, testString(), p.rfind(ann, 0) == 0 ? kAnn : kBea);
  std::set<std::string> reported;
  while (reported.size() < marked.size()) {
    auto m = monitor->waitForMessage(kAGMsgMonitorFoundVirus);
    ASSERT_TRUE(m) << reported.size() << " of the marked files reported";
    if (auto v = m->msgData.objectAs<AGFoundVirusMessage>()) reported.insert(v->virusFilePath);
  }
  EXPECT_EQ(reported, marked);
  EXPECT_TRUE(platform::testing::eventually([&] {
    for (const auto& p : marked)
      if (fs::exists(p)) return false;
    return true;
  }));
  EXPECT_TRUE(fs::exists(outside + "/late.com")) << "the folder outside Bea's home is not watched";

  // The bundle dragged to Ann's trash comes back (the quarantine holds files).
  const std::string bundle = fx.path("/Applications/Aegiron.app");
  fs::rename(bundle, ann + "/.local/share/Trash/files/Aegiron.app");
  EXPECT_TRUE(platform::testing::eventually([&] { return fs::exists(bundle + "/Contents/Info.plist"); }));
  EXPECT_FALSE(fs::exists(ann + "/.local/share/Trash/files/Aegiron.app"));

  // The full scan walks "/" (the root): it finds the files outside the protected folders.
  const size_t earlier = app->messages().size();
  app->send(kAGMsgScanTask, Value(task(1)));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished, std::chrono::minutes(3)));
  std::set<std::string> found;
  const auto messages = app->messages();
  for (size_t i = earlier; i < messages.size(); ++i)
    if (auto v = messages[i].msgData.objectAs<AGFoundVirusMessage>()) found.insert(v->virusFilePath);
  EXPECT_EQ(found, (std::set<std::string>{outside + "/shared.com", outside + "/late.com"}));

  // Uninstalled, the machine is what it was, but for the quarantine (and what the test wrote).
  app.reset();
  monitor.reset();
  ASSERT_EQ(script("uninstall", {fx.root()}), 0);
  EXPECT_TRUE(launchd->waitForExit(std::chrono::steady_clock::now() + integration::kWait)) << "the supervisor stopped";
  std::set<std::string> added, removed;
  const auto after = listing(fx.root());
  for (const auto& p : after)
    if (!before.count(p) && p.rfind("srv/clients", 0) != 0 && p != "srv/shared/late.com") added.insert(p);
  for (const auto& p : before)
    if (!after.count(p)) removed.insert(p);
  EXPECT_TRUE(removed.empty()) << *removed.begin();
  for (const auto& p : added) {
    bool quarantine = p == "var/lib/aegiron" || p.rfind("var/lib/aegiron/Quarantine", 0) == 0 ||
                      p.rfind("var/lib/aegiron/AGQuarantineManager.db", 0) == 0;
    // What root's own sessions (the test's clients, the daemon's crash reporter) keep in root's home
    // is theirs, as a user's files are hers.
    bool rootsOwn = p == "home/root" || p.rfind("home/root/", 0) == 0;
    EXPECT_TRUE(quarantine || rootsOwn) << p << " is left";
  }
  EXPECT_TRUE(fs::exists(fx.root() + "/var/lib/aegiron/AGQuarantineManager.db"));
}

}  // namespace debian_install
