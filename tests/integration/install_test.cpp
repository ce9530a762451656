// The privileged side on disk, end to end under a temporary root holding the build's bundle: the
// daemon's first start, the helper under the launchd stand-in, install mode's upgrade, engine
// updates from a client, and the uninstall.
#include <gtest/gtest.h>
#include "aegiron_build_paths.h"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/CommonFunc.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/proc/Command.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/Supervisor.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "platform/root/Root.h"

namespace stdfs = std::filesystem;
using integration::ClientSpec;
using integration::DaemonFixture;
using integration::Layout;
using integration::Supervisor;
using platform::Value;

namespace {

constexpr const char* kBundle = "/Applications/Aegiron.app";
constexpr const char* kSupport = "/Library/Application Support/Aegiron";
constexpr const char* kDaemonLabel = "com.veltrano.Aegiron.daemon";
constexpr const char* kHelperLabel = "com.veltrano.Aegiron.helper";
constexpr uid_t kUser = 4242;
const std::string kMarkedContent =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Every item below path: relative name -> "<mode> <uid> <digest>".
std::map<std::string, std::string> snapshot(const std::string& path) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = S_ISREG(st.st_mode) ? CommonFunc::getFileMd5WithPath(it->path()).value_or("?") : "-";
    out[stdfs::relative(it->path(), path).string()] =
        std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + " " + what;
  }
  return out;
}

// The items below path, for a failure's message.
std::string listing(const std::string& path) {
  std::string out;
  for (const auto& [name, what] : snapshot(path)) out += name + " ";
  return out;
}

// The first item on the way from the root folder to path (both included) or below path that is a
// symbolic link or that anyone but root could change: "" when there is none.
std::string notRootsAlone(const std::string& root, const std::string& path) {
  auto bad = [](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return p + " (missing)";
    if (S_ISLNK(st.st_mode)) return p + " (a link)";
    if (st.st_uid != 0 || (st.st_mode & 022) != 0)
      return p + " (uid " + std::to_string(st.st_uid) + ", mode " + std::to_string(st.st_mode & 07777) + ")";
    return std::string();
  };
  std::string on = root;
  if (auto b = bad(on); !b.empty()) return b;
  for (const auto& part : stdfs::path(path.substr(root.size()))) {
    if (part == "/" || part.empty()) continue;
    on += "/" + part.string();
    if (auto b = bad(on); !b.empty()) return b;
  }
  if (!stdfs::is_directory(stdfs::symlink_status(path))) return "";
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (auto b = bad(it->path().string()); !b.empty()) return b;
  return ec ? path + ": " + ec.message() : "";
}

// The indices in lines of each text, in the order given; -1 for a text not found after the
// previous one.
std::vector<long> positions(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  std::vector<long> out;
  size_t from = 0;
  for (const auto& t : texts) {
    auto it = std::find_if(lines.begin() + long(from), lines.end(),
                           [&](const std::string& l) { return l.find(t) != std::string::npos; });
    out.push_back(it == lines.end() ? -1 : long(it - lines.begin()));
    if (it != lines.end()) from = size_t(it - lines.begin()) + 1;
  }
  return out;
}

bool allFound(const std::vector<long>& p) {
  return std::none_of(p.begin(), p.end(), [](long i) { return i < 0; });
}

void sign(const std::string& file, const std::string& identifier, const std::string& leaf = "maker") {
  const std::string pki = DaemonFixture::pkiDir();
  auto s = platform::codesign::signProgram(file, identifier,
                                           {pki + "/" + leaf + ".pem", pki + "/" + leaf + ".key", pki + "/" + leaf + "-chain.pem"});
  ASSERT_TRUE(s.ok()) << s.error().description();
}

// Collects the objects of "UpgradeFinishedNotify" posted under the fixture's root.
class UpgradeNotifications {
 public:
  explicit UpgradeNotifications(DaemonFixture& fx) : center_(fx.path("/var/run/distnote")) {
    platform::notify::DistributedNotificationCenter::ObserverOptions options;
    options.queue = platform::dispatch::Queue::serial("test.upgrade-finished");
    auto token = center_.addObserver(
        "UpgradeFinishedNotify",
        [this](const platform::notify::DistributedNotification& n) {
          std::lock_guard lock(mu_);
          objects_.push_back(n.object.isString() ? *n.object.asString() : n.object.description());
          cv_.notify_all();
        },
        options);
    EXPECT_TRUE(token.ok());
    if (token) token_ = token.value();
  }
  ~UpgradeNotifications() { center_.removeObserver(token_); }
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, integration::kWait, [&] { return objects_.size() >= count; });
    return objects_;
  }

 private:
  platform::notify::DistributedNotificationCenter center_;
  platform::notify::ObserverToken token_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> objects_;
};

// The launches the recorder wrote to its record file.
std::vector<std::string> launches(const std::string& record) {
  std::ifstream in(record);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// --- the first start ---------------------------------------------------------------------------------

TEST(Install, TheFirstStartLaysOutTheSupportFilesAndASecondChangesNothing) {
  DaemonFixture fx(Layout::InstalledBundle);
  ASSERT_FALSE(stdfs::exists(fx.path(kSupport)));
  ASSERT_TRUE(fx.startDaemon());
  const std::vector<std::string> steps = {"create App Support path", "move daemon plist file",
                                          "move daemon helper plist file", "move monitor startup plist file",
                                          "copy sorv lib"};
  // In this order, once the daemon has listened.
  EXPECT_TRUE(fx.daemonLog().waitFor([&](const std::vector<std::string>& lines) { return allFound(positions(lines, steps)); }));
  // A line announces its step: the daemon answers once every step is done and its services run.
  ASSERT_EQ(fx.startClient(ClientSpec::monitor())->test(), "OK");
  struct stat st {};
  ASSERT_EQ(::stat(fx.path(kSupport).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  for (const char* placed : {"/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist",
                             "/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist",
                             "/Library/LaunchAgents/com.veltrano.Aegiron.startup.plist"})
    EXPECT_TRUE(stdfs::is_regular_file(fx.path(placed))) << placed;
  EXPECT_EQ(snapshot(fx.path(kSupport) + "/sorv"), snapshot(fx.path(kBundle) + "/Contents/Library/sorv"));
  fx.stopDaemon();

  auto installed = [&] {
    auto all = snapshot(fx.path("/Library/LaunchDaemons"));
    for (auto& [k, v] : snapshot(fx.path("/Library/LaunchAgents"))) all["agents/" + k] = v;
    for (auto& [k, v] : snapshot(fx.path(kSupport) + "/sorv")) all["sorv/" + k] = v;
    return all;
  };
  auto before = installed();
  ASSERT_TRUE(fx.startDaemon());
  // The second start's lines follow its "start...".
  auto secondStart = [](const std::vector<std::string>& lines) {
    auto second = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.find("start...") != std::string::npos; });
    return std::vector<std::string>(second.base(), lines.end());
  };
  EXPECT_TRUE(fx.daemonLog().waitFor(
      [&](const std::vector<std::string>& lines) { return allFound(positions(secondStart(lines), {"sorv lib exist"})); }));
  ASSERT_EQ(fx.startClient(ClientSpec::monitor())->test(), "OK");
  auto after = secondStart(fx.daemonLog().messages());
  for (const auto& s : steps) EXPECT_FALSE(allFound(positions(after, {s}))) << s;
  EXPECT_EQ(installed(), before);
}

// --- the helper under the launchd stand-in ------------------------------------------------------------

TEST(Install, TheHelperBringsTheDaemonUpAndAnswersWaitingClients) {
  DaemonFixture fx(Layout::InstalledBundle);
  // The clients are copied and signed before the helper starts: its first run lasts at most
  // AGHelperActivity::kMaxStay. One waits for the daemon; a signed and an unsigned copy of
  // agtestclient talk to the helper's service.
  std::string waiting = fx.installClient(ClientSpec::app());
  std::string exe = fx.installClient(ClientSpec::app());
  std::string stranger = fx.installClient(ClientSpec::unsignedApp());
  Supervisor launchd(fx);
  launchd.installJobPlists();
  ASSERT_TRUE(launchd.start());
  integration::LogWatcher helperLog(fx.path("/Library/Logs/com.veltrano.Aegiron.helper.log"));
  ASSERT_EQ(launchd.launchctl({"load", "-w", "/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist"}).status, 0);
  // While its first run lasts, a signed client is answered and an unsigned one refused.
  auto app = fx.runClient(waiting, ClientSpec::app());
  auto ask = [&](const std::string& client) {
    platform::proc::CommandOptions o;
    o.environment = fx.environment();
    o.timeout = integration::kWait;
    return platform::proc::runCommand({"/bin/sh", "-c", "printf 'test\\nquit\\n' | \"$0\" --service com.veltrano.Aegiron.helper", client}, o);
  };
  auto answered = ask(exe);
  auto refused = ask(stranger);
  ASSERT_TRUE(answered.ok() && refused.ok());
  EXPECT_NE(answered->standardOutput.find("test OK"), std::string::npos) << answered->standardOutput;
  EXPECT_EQ(refused->standardOutput.find("test OK"), std::string::npos) << refused->standardOutput;

  ASSERT_TRUE(helperLog.waitForLine("main, exit..."));
  ASSERT_TRUE(launchd.waitForStoppedJob(kHelperLabel));
  auto lines = helperLog.messages();
  EXPECT_TRUE(allFound(positions(
      lines, {"init...",
              "execlaunchctlCmd: launchctl load -w /Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist status:0x0",
              "execlaunchctlCmd: launchctl load -w /Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist, run "
              "successfully and exit with return value:0, successed",
              "main, exit..."})));
  EXPECT_TRUE(allFound(positions(lines, {"received connection..."})));
  EXPECT_TRUE(allFound(positions(lines, {"PommelDaemon SecTaskValidateForRequirement2 retCheck: ",
                                         "xpc SecTaskValidateForRequirement error:task "})));

  auto listed = launchd.launchctl({"list"});
  EXPECT_NE(listed.out.find(std::string("-\t0\t") + kHelperLabel), std::string::npos) << listed.out;
  ASSERT_TRUE(launchd.waitForRunningJob(kDaemonLabel));
  integration::LogWatcher daemonLog(fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log"));
  ASSERT_TRUE(daemonLog.waitForLine("listening on com.veltrano.Aegiron.daemon"));
  EXPECT_EQ(app->test(), "OK");

  // Once it has exited, a client reaching for the helper's service brings it up again.
  auto exits = [](const std::vector<std::string>& l) {
    return std::count_if(l.begin(), l.end(), [](const std::string& m) { return m.find("main, exit...") != std::string::npos; });
  };
  ASSERT_TRUE(launchd.waitForStoppedJob(kHelperLabel));
  const auto before = exits(helperLog.messages());
  auto again = ask(exe);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->standardOutput.find("test OK"), std::string::npos) << again->standardOutput;
  ASSERT_TRUE(helperLog.waitFor([&](const std::vector<std::string>& l) { return exits(l) > before; }));
  ASSERT_TRUE(launchd.waitForStoppedJob(kHelperLabel));
}

// --- install mode ---------------------------------------------------------------------------------------

namespace {

// A root installed as a user leaves it: the bundle, the support files and both jobs loaded and
// running under the supervisor, and a home folder of a user other than root.
struct InstalledSystem {
  DaemonFixture fx{Layout::InstalledBundle};
  Supervisor launchd{fx};
  std::string home = platform::root::homeOf("demo");
  std::string record = fx.path("/var/log/launches");
  pid_t daemonPid = 0;

  bool bringUp() {
    launchd.installJobPlists();
    // The application relaunched as the home's user records its start here.
    stdfs::create_directories(home + "/Downloads");
    stdfs::create_directories(fx.path("/var/log"));
    ::chmod(fx.path("/var/log").c_str(), 01777);
    if (::chown(home.c_str(), kUser, kUser) != 0) return false;
    ::setenv("AG_STANDIN_RECORD", record.c_str(), 1);
    if (!launchd.start()) return false;
    if (launchd.launchctl({"load", "-w", "/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist"}).status != 0)
      return false;
    auto pid = launchd.waitForRunningJob(kDaemonLabel);
    if (!pid) return false;
    daemonPid = *pid;
    integration::LogWatcher log(fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log"));
    if (!log.waitForLine("listening on com.veltrano.Aegiron.daemon")) return false;
    // The daemon answers once all its services have started (its support files among them).
    return fx.startClient(ClientSpec::monitor())->test() == "OK";
  }

  // Reaches for the helper's service as the application does when the daemon does not answer.
  void reachForTheHelper() {
    if (helperClient.empty()) helperClient = fx.installClient(ClientSpec::app());
    platform::proc::CommandOptions o;
    o.environment = fx.environment();
    o.timeout = integration::kWait;
    (void)platform::proc::runCommand(
        {"/bin/sh", "-c", "printf 'test\\nquit\\n' | \"$0\" --service com.veltrano.Aegiron.helper", helperClient}, o);
  }
  std::string helperClient;

  ~InstalledSystem() { ::unsetenv("AG_STANDIN_RECORD"); }

  // A copy of the installed bundle as a newer version: its application is the launch recorder.
  std::string newerBundle(const std::string& version, const std::string& leaf = "maker") {
    const std::string bundle = home + "/Downloads/Aegiron.app";
    stdfs::remove_all(bundle);
    stdfs::copy(fx.path(kBundle), bundle, stdfs::copy_options::recursive);
    auto info = platform::plist::readFile(bundle + "/Contents/Info.plist");
    EXPECT_TRUE(info.ok());
    platform::Dictionary d = *info->asDictionary();
    d.set(Value("CFBundleShortVersionString"), Value(version));
    EXPECT_TRUE(platform::plist::writeFile(bundle + "/Contents/Info.plist", Value(d), platform::plist::Format::Xml).ok());
    stdfs::copy_file(AG_LAUNCH_RECORDER, bundle + "/Contents/MacOS/Aegiron", stdfs::copy_options::overwrite_existing);
    sign(bundle + "/Contents/MacOS/Aegiron", "com.veltrano.Aegiron", leaf);
    sign(bundle + "/Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon", "com.veltrano.Aegiron.daemon", leaf);
    return bundle;
  }

  // Starts install mode from the installed bundle, as uid.
  std::shared_ptr<platform::proc::Child> startInstallMode(const std::vector<std::string>& args, uid_t uid = 0) {
    const std::string exe = daemonExecutable();
    platform::proc::SpawnOptions o;
    o.path = exe;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.environment = fx.environment();
    o.stdinMode = platform::proc::Stdio::Null;
    o.newSession = true;
    if (uid != 0) {
      o.uid = uid;
      o.gid = uid;
    }
    auto child = platform::proc::Child::spawn(std::move(o));
    return child ? child.value() : nullptr;
  }

  // Runs install mode from the installed bundle, as uid; its exit status.
  int runInstallMode(const std::vector<std::string>& args, uid_t uid = 0) {
    auto child = startInstallMode(args, uid);
    if (!child) return -1;
    auto t = child->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
    return t && t->exited() ? t->status : -1;
  }

  std::string daemonExecutable() const {
    return fx.path(kBundle) + "/Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon";
  }

  // A daemon other than before runs under its job, from the installed bundle.
  std::optional<pid_t> waitForNewDaemon(pid_t before) {
    std::optional<pid_t> now;
    bool ok = platform::testing::eventually(
        [&] {
          now = launchd.jobPid(kDaemonLabel);
          if (!now || *now <= 0 || *now == before) return false;
          std::error_code ec;
          return stdfs::read_symlink("/proc/" + std::to_string(*now) + "/exe", ec).string() == daemonExecutable();
        },
        integration::kWait);
    return ok ? now : std::nullopt;
  }

  std::string installedVersion() {
    auto info = platform::plist::readFile(fx.path(kBundle) + "/Contents/Info.plist");
    return info.ok() ? (*info)["CFBundleShortVersionString"].description() : "?";
  }
};

// The install mode started for the bundle at bundle (its arguments name it), when one runs.
std::optional<pid_t> installModeFor(const std::string& bundle) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() == 5 && args[1] == "AGDaemonRuningInstallApp" && args[4] == bundle) return pid_t(std::stol(name));
  }
  return std::nullopt;
}

}  // namespace

TEST(Install, InstallModeReplacesTheBundleAndRelaunchesTheApplicationAsItsUser) {
  InstalledSystem sys;
  ASSERT_TRUE(sys.bringUp());
  const std::string bundle = sys.newerBundle("6.2.0");
  UpgradeNotifications notifications(sys.fx);
  EXPECT_EQ(sys.runInstallMode({"AGDaemonRuningInstallApp", "6.2.0", sys.home, bundle}), 0);
  EXPECT_EQ(notifications.waitFor(1), std::vector<std::string>{"0"});
  EXPECT_EQ(sys.installedVersion(), "6.2.0");
  EXPECT_EQ(platform::testing::readFile(sys.fx.path(kSupport) + "/Version.log"), "6.2.0");
  // The new bundle brings the application's channel settings along.
  EXPECT_EQ(CommonFunc::getFileMd5WithPath(sys.fx.path(kBundle) + "/Contents/Resources/channel.plist"),
            CommonFunc::getFileMd5WithPath(std::string(AEGIRON_SOURCE_DIR) + "/Tools/AGPelagon/Resources/channel.plist"));
  EXPECT_FALSE(stdfs::exists(bundle));
  EXPECT_FALSE(stdfs::exists(sys.fx.path("/Applications/.Aegiron.app.upgrade")));

  // The old daemon is gone and the new one runs under the supervisor.
  EXPECT_TRUE(integration::waitForProcessEnd(sys.daemonPid));
  auto newDaemon = sys.launchd.waitForRunningJob(kDaemonLabel);
  ASSERT_TRUE(newDaemon);
  EXPECT_NE(*newDaemon, sys.daemonPid);

  // The application, started as the owner of the home with its launch argument.
  integration::LogWatcher record(sys.record);
  ASSERT_TRUE(record.waitForLine("Aegiron "));
  auto started = launches(sys.record);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find(" uid=4242 gid=4242 home=" + sys.home + " args=AGAppRunningNormal"), std::string::npos)
      << started[0];
  integration::LogWatcher log(sys.fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon_AGDaemonRuningInstallApp.log"));
  EXPECT_TRUE(log.waitForLine("update result = 0"));
}

TEST(Install, InstallModeRefusesWhatItCannotCheckAndKeepsTheInstalledProduct) {
  InstalledSystem sys;
  ASSERT_TRUE(sys.bringUp());
  struct Case {
    const char* what;
    std::function<std::string()> bundle;
    uid_t uid;
    std::string code;
  };
  const Case cases[] = {
      {"a bundle path with nothing there", [&] { return sys.home + "/Downloads/Missing.app"; }, 0, "9"},
      {"a bundle signed by another developer", [&] { return sys.newerBundle("6.2.0", "foreign"); }, 0, "9"},
      {"run as a user other than root", [&] { return sys.newerBundle("6.2.0"); }, 65534, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bundle = c.bundle();
    auto installed = snapshot(sys.fx.path(kBundle));
    auto jobs = snapshot(sys.fx.path("/Library/LaunchDaemons"));
    UpgradeNotifications notifications(sys.fx);
    EXPECT_EQ(sys.runInstallMode({"AGDaemonRuningInstallApp", "6.2.0", sys.home, bundle}, c.uid), 0);
    EXPECT_EQ(notifications.waitFor(1), std::vector<std::string>{c.code});
    EXPECT_EQ(snapshot(sys.fx.path(kBundle)), installed);
    EXPECT_EQ(snapshot(sys.fx.path("/Library/LaunchDaemons")), jobs);
    EXPECT_EQ(sys.launchd.jobPid(kDaemonLabel), sys.daemonPid);
    EXPECT_FALSE(stdfs::exists(sys.fx.path(kSupport) + "/Version.log"));
  }
  EXPECT_TRUE(launches(sys.record).empty());
}

TEST(Install, AnUpdateCallRunsInstallModeOutsideTheDaemonsJob) {
  InstalledSystem sys;
  ASSERT_TRUE(sys.bringUp());
  const std::string bundle = sys.newerBundle("6.3.0");
  UpgradeNotifications notifications(sys.fx);
  auto updater = sys.fx.startClient(ClientSpec::updater());
  EXPECT_EQ(updater->updateApp("6.3.0", bundle), 0) << [&] {
    std::string out;
    for (auto& l : integration::LogWatcher(sys.fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log")).messages()) out += l + "\n";
    return out;
  }();
  // The child outlives the unload of the job of the daemon that started it.
  EXPECT_EQ(notifications.waitFor(1), std::vector<std::string>{"0"});
  EXPECT_EQ(sys.installedVersion(), "6.3.0");
  EXPECT_TRUE(integration::waitForProcessEnd(sys.daemonPid));
  auto newDaemon = sys.launchd.waitForRunningJob(kDaemonLabel);
  ASSERT_TRUE(newDaemon);
  EXPECT_NE(*newDaemon, sys.daemonPid);
}

// The daemon's job is kept alive: a daemon killed is started again by the supervisor with no
// client asking, and what was written into a protected folder while it was down is scanned.
TEST(Install, AKilledDaemonIsStartedAgainAndScansWhatWasWrittenMeanwhile) {
  InstalledSystem sys;
  ASSERT_TRUE(sys.bringUp());
  integration::LogWatcher daemonLog(sys.fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log"));
  ASSERT_TRUE(daemonLog.waitForLine("file monitor started"));
  ASSERT_EQ(::kill(sys.daemonPid, SIGKILL), 0);
  ASSERT_TRUE(integration::waitForProcessEnd(sys.daemonPid));
  const std::string marked = sys.home + "/Downloads/written-while-down.com";
  const std::string clean = sys.home + "/Downloads/notes.txt";
  std::ofstream(marked, std::ios::binary) << kMarkedContent;
  std::ofstream(clean, std::ios::binary) << "notes";
  ASSERT_TRUE(sys.waitForNewDaemon(sys.daemonPid));
  EXPECT_TRUE(daemonLog.waitForLine("文件监控报毒，路径【" + marked + "】"));
  EXPECT_TRUE(platform::testing::eventually([&] { return !stdfs::exists(marked); }, integration::kWait));
  EXPECT_EQ(platform::testing::readFile(clean), "notes");
}

// Install mode killed at points just after the bundle swap: the helper (reached by the
// application) or the new daemon finishes the upgrade; a daemon runs from the new bundle, the
// version is recorded, the old bundle is gone, and nothing written meanwhile escapes a scan.
TEST(Install, AnUpgradeWhoseInstallModeIsKilledAfterTheSwapIsFinished) {
  struct KillPoint {
    const char* what;
    std::chrono::milliseconds after;  // after the swap was seen
    bool onceTheNewDaemonRuns;        // and after the new daemon's job runs
  };
  const KillPoint points[] = {
      {"at the swap", std::chrono::milliseconds(0), false},
      {"40 ms after the swap", std::chrono::milliseconds(40), false},
      {"once the new daemon runs", std::chrono::milliseconds(0), true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(std::string("killed ") + point.what);
    InstalledSystem sys;
    ASSERT_TRUE(sys.bringUp());
    const std::string clean = sys.home + "/Downloads/notes.txt";
    std::ofstream(clean, std::ios::binary) << "notes";
    const std::string bundle = sys.newerBundle("6.5.0");
    // The helper's run at its load is over: reaching for it below starts a new one.
    ASSERT_TRUE(sys.launchd.waitForStoppedJob(kHelperLabel));
    auto install = sys.startInstallMode({"AGDaemonRuningInstallApp", "6.5.0", sys.home, bundle});
    ASSERT_TRUE(install);
    ASSERT_TRUE(platform::testing::eventually([&] { return sys.installedVersion() == "6.5.0"; }, integration::kWait));
    if (point.onceTheNewDaemonRuns) {
      ASSERT_TRUE(platform::testing::eventually(
          [&] {
            auto pid = sys.launchd.jobPid(kDaemonLabel);
            return pid && *pid > 0 && *pid != sys.daemonPid;
          },
          integration::kWait));
    }
    std::this_thread::sleep_for(point.after);  // the kill point, not a wait for anything
    install->kill();
    ASSERT_TRUE(install->waitForExit(std::chrono::steady_clock::now() + integration::kWait));

    sys.reachForTheHelper();
    auto daemon = sys.waitForNewDaemon(sys.daemonPid);
    ASSERT_TRUE(daemon) << sys.launchd.launchctl({"list"}).out << [&] {
      std::string out;
      for (auto& l : integration::LogWatcher(sys.fx.path("/Library/Logs/com.veltrano.Aegiron.helper.log")).messages())
        out += l + "\n";
      out += "--- install mode\n";
      for (auto& l : integration::LogWatcher(sys.fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon_AGDaemonRuningInstallApp.log")).messages())
        out += l + "\n";
      for (auto& [name, what] : snapshot(sys.fx.path("/Applications")))
        if (name.find("Aegiron.app/") == std::string::npos) out += name + " " + what + "\n";
      if (daemon) out += stdfs::read_symlink("/proc/" + std::to_string(*sys.launchd.jobPid(kDaemonLabel)) + "/exe").string();
      return out;
    }();
    EXPECT_TRUE(platform::testing::eventually(
        [&] {
          return stdfs::exists(sys.fx.path(kSupport) + "/Version.log") &&
                 platform::testing::readFile(sys.fx.path(kSupport) + "/Version.log") == "6.5.0" &&
                 !stdfs::exists(sys.fx.path("/Applications/.Aegiron.app.upgrade"));
        },
        integration::kWait))
        << listing(sys.fx.path("/Applications"));
    EXPECT_EQ(sys.installedVersion(), "6.5.0");
    EXPECT_TRUE(sys.launchd.jobPid(kHelperLabel).has_value()) << "the helper's job is loaded";
    EXPECT_EQ(platform::testing::readFile(clean), "notes");
    integration::LogWatcher daemonLog(sys.fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log"));
    const std::string marked = sys.home + "/Downloads/after-the-upgrade.com";
    std::ofstream(marked, std::ios::binary) << kMarkedContent;
    EXPECT_TRUE(daemonLog.waitForLine("文件监控报毒，路径【" + marked + "】"));
  }
}

// An upgrade the updater asked for, with install mode or the daemon that started it killed at
// points over install mode's run (the copy, the check, the swap, the restart of the jobs): with
// nobody reaching for anything, a daemon runs from the installed bundle, the upgrade is whole
// (finished or rolled back: the bundle and Version.log agree), no staging folder stays, the
// daemon's job was loaded at every look, and the updater was answered 0 only when the upgrade
// finished, and so when the daemon alone was killed.
TEST(Install, AnUpgradeKilledAtAnyPointLeavesARunningDaemonAndItsAnswerSaysWhatHappened) {
  enum class Killed { InstallMode, Daemon };
  struct Point {
    Killed killed;
    int delayMs;  // after install mode started
  };
  std::vector<Point> points;
  for (int delay : {0, 15, 40, 90, 180, 350}) points.push_back({Killed::InstallMode, delay});
  for (int delay : {0, 30, 90, 250}) points.push_back({Killed::Daemon, delay});
  for (const auto& point : points) {
    SCOPED_TRACE(std::string(point.killed == Killed::Daemon ? "the daemon" : "install mode") + " killed " +
                 std::to_string(point.delayMs) + " ms after install mode started");
    InstalledSystem sys;
    ASSERT_TRUE(sys.bringUp());
    const std::string before = sys.installedVersion();
    const std::string bundle = sys.newerBundle("6.9.0");
    auto updater = sys.fx.startClient(ClientSpec::updater());
    std::atomic<bool> done{false};
    std::atomic<int> unloadedLooks{0};
    std::thread looks([&] {  // a look every few milliseconds, the whole upgrade long
      while (!done) {
        if (!sys.launchd.jobPid(kDaemonLabel)) ++unloadedLooks;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    std::optional<int64_t> answer;
    std::thread asks([&] { answer = updater->updateApp("6.9.0", bundle); });
    std::optional<pid_t> install;
    ASSERT_TRUE(platform::testing::eventually([&] { return (install = installModeFor(bundle)).has_value(); },
                                              integration::kWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(point.delayMs));  // the kill point, not a wait
    ::kill(point.killed == Killed::Daemon ? sys.daemonPid : *install, SIGKILL);
    asks.join();

    const std::string version = sys.fx.path(kSupport) + "/Version.log";
    auto whole = [&] {
      auto pid = sys.launchd.jobPid(kDaemonLabel);
      if (!pid || *pid <= 0 || stdfs::exists(sys.fx.path("/Applications/.Aegiron.app.upgrade"))) return false;
      std::error_code ec;
      if (stdfs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).string() != sys.daemonExecutable())
        return false;
      const std::string now = sys.installedVersion();
      if (now == "6.9.0") return stdfs::exists(version) && platform::testing::readFile(version) == "6.9.0";
      return now == before && !stdfs::exists(version);
    };
    auto logs = [&] {
      std::string out = "answered " + (answer ? std::to_string(*answer) : std::string("nothing")) + "\n";
      for (const char* log : {"/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon_AGDaemonRuningInstallApp.log",
                              "/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log"}) {
        out += std::string("--- ") + log + "\n";
        for (auto& l : integration::LogWatcher(sys.fx.path(log)).messages()) out += l + "\n";
      }
      return out;
    };
    EXPECT_TRUE(platform::testing::eventually(whole, integration::kWait))
        << sys.installedVersion() << " " << listing(sys.fx.path("/Applications")) << sys.launchd.launchctl({"list"}).out
        << logs();
    done = true;
    looks.join();
    EXPECT_EQ(unloadedLooks, 0) << "the daemon's job was not loaded at some look";
    EXPECT_EQ(sys.fx.startClient(ClientSpec::monitor())->test(), "OK") << logs();
    // 0 only for a finished upgrade; and a daemon killed during an upgrade that finished does not
    // cost the answer (install mode, which gives it, outlives the daemon).
    const bool finished = sys.installedVersion() == "6.9.0";
    const std::string answered = answer ? std::to_string(*answer) : "nothing";
    if (answer == 0) { EXPECT_TRUE(finished) << "answered 0"; }
    if (point.killed == Killed::Daemon && finished) { EXPECT_EQ(answer, 0) << "answered " << answered; }
  }
}

// The attack: an upgrade the daemon cannot take (nothing at the path, a bundle another developer
// signed), then the standard test file dropped into a protected folder. The updater is told the
// refusal, real-time protection (stopped for the upgrade) catches the file, and a program that is
// not the updater cannot start an upgrade at all.
TEST(Install, ARefusedUpgradeIsAnsweredAsSuchAndProtectionRunsAgainAfterIt) {
  const std::string testFile = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  InstalledSystem sys;
  ASSERT_TRUE(sys.bringUp());
  const std::string version = sys.installedVersion();
  auto updater = sys.fx.startClient(ClientSpec::updater());
  auto monitor = sys.fx.startClient(ClientSpec::monitor());
  ASSERT_EQ(monitor->test(), "OK");
  integration::LogWatcher daemonLog(sys.fx.path("/Library/Logs/Aegiron/com.veltrano.Aegiron.daemon.log"));
  ASSERT_TRUE(daemonLog.waitForLine("file monitor started"));
  auto app = sys.fx.startClient(ClientSpec::app());
  EXPECT_EQ(app->updateApp("6.4.0", sys.newerBundle("6.4.0")), -1);
  EXPECT_TRUE(daemonLog.waitForLine("only the updater may make it"));
  struct Case {
    const char* what;
    std::function<std::string()> bundle;
  };
  const Case cases[] = {
      {"nothing at the path", [&] { return sys.home + "/Downloads/Missing.app"; }},
      {"a bundle another developer signed", [&] { return sys.newerBundle("6.4.0", "foreign"); }},
  };
  int dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(updater->updateApp("6.4.0", c.bundle()), kAGInstallBundleFailed);
    const std::string file = sys.home + "/Downloads/dropped-" + std::to_string(++dropped) + ".com";
    std::ofstream(file, std::ios::binary) << testFile;
    auto found = monitor->waitForMessage(kAGMsgMonitorFoundVirus);
    ASSERT_TRUE(found);
    auto detection = found->msgData.objectAs<AGFoundVirusMessage>();
    ASSERT_TRUE(detection);
    EXPECT_EQ(detection->virusFilePath, file);
  }
  EXPECT_EQ(sys.launchd.jobPid(kDaemonLabel), sys.daemonPid);
  EXPECT_EQ(sys.installedVersion(), version) << "the installed product is untouched";
}

// An ordinary user copies the installed bundle into her folder and swaps a folder root runs programs
// from (or the bundle itself) for a link to a folder of hers holding the genuine signed programs.
// The upgrade asked for from that copy is refused and changes nothing; one from her own genuine
// copy is installed, and then nothing root runs, nor a folder on the way to it, is hers to change.
TEST(Install, AnUpgradeFromABundleWithALinkIsRefusedAndNothingRootRunsIsTheUsers) {
  InstalledSystem sys;
  ASSERT_TRUE(sys.bringUp());
  ASSERT_EQ(::chmod(sys.fx.root().c_str(), 0755), 0);
  ClientSpec asUser = ClientSpec::updater();
  asUser.uid = kUser;
  auto updater = sys.fx.startClient(asUser);
  ASSERT_EQ(updater->test(), "OK");
  const std::string mine = sys.home + "/mine";
  auto giveToUser = [&](const std::string& top) {
    ASSERT_EQ(::lchown(top.c_str(), kUser, kUser), 0) << top;
    for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it)
      ASSERT_EQ(::lchown(it->path().c_str(), kUser, kUser), 0) << it->path();
  };
  const std::vector<std::string> rootRuns = {kBundle, std::string(kSupport) + "/sorv",
                                             "/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist",
                                             "/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist"};
  struct Case {
    const char* what;
    std::string swapped;  // inside the bundle; empty: the bundle itself
  };
  const Case cases[] = {
      {"the programs' folder a link", "Contents/Library/LaunchServices"},
      {"the engine folder a link", "Contents/Library/sorv"},
      {"the bundle itself a link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bundle = sys.newerBundle("6.6.0");
    stdfs::remove_all(mine);
    stdfs::create_directories(mine);
    const std::string linkAt = c.swapped.empty() ? bundle : bundle + "/" + c.swapped;
    const std::string hers = mine + "/" + stdfs::path(linkAt).filename().string();
    stdfs::rename(linkAt, hers);
    stdfs::create_directory_symlink(hers, linkAt);
    giveToUser(sys.home + "/Downloads");
    giveToUser(mine);
    auto installed = snapshot(sys.fx.path(kBundle));
    auto jobs = snapshot(sys.fx.path("/Library/LaunchDaemons"));
    auto engine = snapshot(sys.fx.path(kSupport) + "/sorv");
    EXPECT_EQ(updater->updateApp("6.6.0", bundle), kAGInstallBundleFailed);
    EXPECT_EQ(snapshot(sys.fx.path(kBundle)), installed);
    EXPECT_EQ(snapshot(sys.fx.path("/Library/LaunchDaemons")), jobs);
    EXPECT_EQ(snapshot(sys.fx.path(kSupport) + "/sorv"), engine);
    EXPECT_EQ(sys.launchd.jobPid(kDaemonLabel), sys.daemonPid);
    for (const auto& place : rootRuns) EXPECT_EQ(notRootsAlone(sys.fx.root(), sys.fx.path(place)), "");
    EXPECT_TRUE(stdfs::exists(hers)) << "her folder is left as it was";
  }

  const std::string bundle = sys.newerBundle("6.7.0");
  giveToUser(sys.home + "/Downloads");
  EXPECT_EQ(updater->updateApp("6.7.0", bundle), 0);
  ASSERT_TRUE(sys.waitForNewDaemon(sys.daemonPid));
  EXPECT_EQ(sys.installedVersion(), "6.7.0");
  for (const auto& place : rootRuns) EXPECT_EQ(notRootsAlone(sys.fx.root(), sys.fx.path(place)), "");
}

// --- engine updates ---------------------------------------------------------------------------------------

TEST(Install, AnEngineUpdateIsTakenOnlyWhenSignedAndTheNextScanUsesIt) {
  DaemonFixture fx(Layout::InstalledBundle);
  ASSERT_TRUE(fx.startDaemon());
  auto updater = fx.startClient(ClientSpec::updater());
  auto app = fx.startClient(ClientSpec::app());
  const std::string downloads = fx.path("/Users/demo/Downloads");
  stdfs::create_directories(downloads);
  const std::string sorv = fx.path(kSupport) + "/sorv";
  const std::string engine = fx.path(kBundle) + "/Contents/Library/sorv/Sorv";

  struct Case {
    const char* what;
    std::function<std::string()> path;
  };
  const Case refused[] = {
      {"a path ending in ..",
       [&] {
         stdfs::copy_file(engine, downloads + "/Sorv-9.0", stdfs::copy_options::overwrite_existing);
         sign(downloads + "/Sorv-9.0", "com.veltrano.Aegiron.sorv");
         return downloads + "/Sorv-9.0/..";
       }},
      {"an unsigned engine",
       [&] {
         stdfs::copy_file(engine, downloads + "/Sorv-9.1", stdfs::copy_options::overwrite_existing);
         return downloads + "/Sorv-9.1";
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto path = c.path();
    auto before = snapshot(fx.path(kSupport));
    EXPECT_EQ(updater->updateSorv(path), -1);
    auto after = snapshot(fx.path(kSupport));
    // The databases, real-time protection's watch mark and the engines' temporary folder (made
    // when an engine starts) change with the daemon's own work; the engine folder and the folder
    // itself not.
    auto daemonsOwn = [](const std::string& name) {
      return name.find(".db") != std::string::npos || name == "RealTimeProtection.watch" ||
             name.rfind("SorvTemp", 0) == 0;
    };
    for (auto* m : {&before, &after})
      for (auto it = m->begin(); it != m->end();) it = daemonsOwn(it->first) ? m->erase(it) : std::next(it);
    EXPECT_EQ(after, before);
  }

  stdfs::copy_file(engine, downloads + "/Sorv-9.2", stdfs::copy_options::overwrite_existing);
  sign(downloads + "/Sorv-9.2", "com.veltrano.Aegiron.sorv");
  EXPECT_EQ(updater->updateSorv(downloads + "/Sorv-9.2"), 0);
  EXPECT_TRUE(fx.daemonLog().waitForLine("sorv has update"));
  EXPECT_TRUE(stdfs::exists(sorv + "/Sorv-9.2"));
  EXPECT_FALSE(stdfs::exists(downloads + "/Sorv-9.2"));

  auto task = std::make_shared<AGTrojanScanTask>();
  task->scanType = 2;
  task->scanPaths = {downloads};
  app->send(kAGMsgScanTask, Value(task));
  ASSERT_TRUE(app->waitForMessage(kAGMsgScanTaskFinished));
  EXPECT_TRUE(fx.daemonLog().waitForLine("sorvPath = " + sorv + "/Sorv-9.2"));
}

// --- the uninstall --------------------------------------------------------------------------------------

TEST(Install, UninstallRemovesTheProductUnderTheRootAndNothingElse) {
  InstalledSystem sys;
  ASSERT_TRUE(sys.bringUp());
  // The product's programs under the root, and a program of the same name elsewhere.
  auto stay = [&](const std::string& exe) {
    stdfs::create_directories(stdfs::path(exe).parent_path());
    stdfs::copy_file(AG_LAUNCH_RECORDER, exe, stdfs::copy_options::overwrite_existing);
    platform::proc::SpawnOptions o;
    o.path = exe;
    o.argv = {exe};
    o.environment = std::vector<std::string>{"AG_STANDIN_STAY=1"};
    o.stdinMode = platform::proc::Stdio::Null;
    auto child = platform::proc::Child::spawn(std::move(o));
    EXPECT_TRUE(child.ok());
    return child.ok() ? child.value() : nullptr;
  };
  auto monitor = stay(sys.fx.path(kBundle) + "/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor");
  platform::testing::TempDir elsewhere("/tmp");
  ::chmod(elsewhere.path().c_str(), 0755);
  auto stranger = stay(elsewhere.path() + "/Applications/Aegiron.app/Contents/MacOS/AGMonitor");
  stdfs::create_directories(elsewhere.path() + kSupport);
  auto outside = snapshot(elsewhere.path());
  std::filesystem::create_directories(platform::root::inHome(sys.home, "Library/Preferences"));
  std::ofstream(platform::root::inHome(sys.home, "Library/Preferences/com.veltrano.Aegiron.plist")) << "x";

  AGInstallEnvironment env;
  env.userHomeDir = [&] { return std::optional<std::string>(sys.home); };
  uninstallApp(env);

  EXPECT_TRUE(sys.launchd.waitForStoppedJob(kDaemonLabel));
  EXPECT_EQ(sys.launchd.jobPid(kDaemonLabel), std::nullopt);
  EXPECT_EQ(sys.launchd.jobPid(kHelperLabel), std::nullopt);
  for (const char* gone : {kBundle, kSupport, "/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist",
                           "/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist",
                           "/Library/LaunchAgents/com.veltrano.Aegiron.startup.plist"})
    EXPECT_FALSE(stdfs::exists(sys.fx.path(gone))) << gone << ": " << listing(sys.fx.path(gone));
  EXPECT_FALSE(stdfs::exists(platform::root::inHome(sys.home, "Library/Preferences/com.veltrano.Aegiron.plist")));
  auto t = monitor->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
  EXPECT_TRUE(t && t->signaled());
  EXPECT_TRUE(stranger->isRunning());
  EXPECT_EQ(snapshot(elsewhere.path()), outside);
  stranger->kill();
  stranger->waitForExit();
}
