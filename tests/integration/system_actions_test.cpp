// The privileged system actions of the real daemon under a temporary root: each does its job on
// the product's own places and changes nothing elsewhere.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/Supervisor.h"
#include "tests/integration/SystemTestSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "platform/fs/FileSystem.h"
#include "platform/root/Root.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Dictionary;
using platform::Value;
using namespace integration::system;

namespace {

// Each test gets a fresh temporary root with homes for Alice and Bob, a running daemon, and a
// client that has told the daemon Alice's home. Tests send a message and then wait for its effect,
// in the daemon's log or in the file system, because send() does not report the outcome.
class SystemActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(fx.root().c_str(), 0755);
    home = fx.path("/Users/alice");
    bobHome = fx.path("/Users/bob");
    // The parent folder is made without naming an owner, and the two homes are then given to their
    // users, since several tests turn on who owns an item.
    mkdirAs(fx.path("/Users"));
    mkdirAs(home, kAlice);
    mkdirAs(bobHome, kBob);
    ASSERT_TRUE(fx.startDaemon());
    app = fx.startClient(ClientSpec::app());
    ASSERT_EQ(app->test(), "OK");
    // The daemon logs the home it was told, and SetUp waits for that line, so a test's first
    // request cannot run ahead of it. If the wait fails, the lambda puts the whole log into the
    // failure message.
    app->send(kAGMsgUserHomePath, Value(home));
    ASSERT_TRUE(log().waitForLine("home path: " + home)) << [&] {
      std::string all;
      for (auto& l : log().messages()) all += l + "\n";
      return all;
    }();
  }
  integration::LogWatcher& log() { return fx.daemonLog(); }
  // Sends and waits for the line that ends the action.
  void act(uint64_t id, const Value& payload, const std::string& line) {
    // Counted before sending, because the log keeps the lines of earlier calls. With two "refused:
    // " lines already there, the next call waits for a third instead of passing on an old one. A
    // failed ASSERT here leaves act() only; the calling test goes on.
    size_t before = count(line);
    app->send(id, payload);
    ASSERT_TRUE(log().waitFor([&](auto&) { return count(line) > before; })) << id << ": " << line;
  }
  // Counts lines, not occurrences: a message holding the text twice adds one.
  size_t count(const std::string& text) {
    size_t n = 0;
    for (auto& l : log().messages()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Declared before app, so it is destroyed after it: the client goes while the fixture that
  // started it still exists.
  DaemonFixture fx;
  std::string home, bobHome;
  std::unique_ptr<integration::ClientProcess> app;
};

TEST_F(SystemActions, DeleteRemovesTheProductsItemsAndRefusesEverythingElse) {
  writeAs(fx.path("/etc/passwd"), "root:x:0:0");
  stdfs::create_directories(fx.path("/Library/Logs"));
  // The link gives /etc/passwd a second name under the log folder, so a check of the path's text
  // alone would take it for a log item.
  stdfs::create_directory_symlink(fx.path("/etc"), fx.path("/Library/Logs/AegironLink"));
  writeAs(platform::root::inHome(bobHome, "Library/Caches/com.veltrano.Aegiron/f"), "bob's", kBob);
  // This one lies in the home the daemon was told, and its name begins like the product's cache
  // folder, but it has a longer name and belongs to Bob.
  writeAs(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron.planted"), "bob's", kBob);
  // The fourth path starts in the product's folder and climbs out: its three ".." steps leave
  // Aegiron, Application Support and Library, which ends at etc/passwd under the temporary root.
  // The first is the bare "/", without the root's prefix.
  for (const std::string& path : {std::string("/"), fx.path("/etc/passwd"), fx.path("/Library/Logs/AegironLink/passwd"),
                                  fx.path("/Library/Application Support/Aegiron/../../../etc/passwd"),
                                  platform::root::inHome(bobHome, "Library/Caches/com.veltrano.Aegiron"),
                                  platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron.planted")}) {
    // Waiting for a refusal per path means the daemon has answered before the checks below look at
    // the files; otherwise they could pass simply by being early.
    act(kAGMsgDeletePath, Value(path), "refused: ");
  }
  EXPECT_EQ(readFile(fx.path("/etc/passwd")), "root:x:0:0");
  EXPECT_TRUE(stdfs::exists(platform::root::inHome(bobHome, "Library/Caches/com.veltrano.Aegiron/f")));
  EXPECT_TRUE(stdfs::exists(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron.planted")));

  writeAs(fx.path("/Library/Application Support/Aegiron/stale/data"), "x");
  // The file is written as Alice's, and the chown after it gives her the folder too, since the
  // folder is what the daemon is asked to delete.
  writeAs(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/cache"), "c", kAlice);
  ::chown((platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")).c_str(), kAlice, kAlice);
  app->send(kAGMsgDeletePath, Value(fx.path("/Library/Application Support/Aegiron/stale")));
  app->send(kAGMsgDeletePath, Value(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")));
  // The deletions are seen by their result, not by a log line, so the test polls until both
  // folders are gone.
  EXPECT_TRUE(waitUntil([&] {
    return !stdfs::exists(fx.path("/Library/Application Support/Aegiron/stale")) &&
           !stdfs::exists(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron"));
  }));
}

// The attack: the application run by an ordinary user asks for the uninstall (602) and for the
// product's system places to be deleted (613). Neither happens; the daemon keeps running, and says
// why in its log. A member of the administrators' group is heard.
TEST_F(SystemActions, AnOrdinaryUserCannotUninstallNorDeleteTheProductsSystemPlaces) {
  writeAs(fx.path("/Library/Application Support/Aegiron/Quarantine/bob-file"), "bob's quarantined file");
  writeAs(fx.path("/Applications/Aegiron.app/Contents/MacOS/Aegiron"), "app", 0, 0755);
  writeAs(fx.path("/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist"), "<plist/>");
  // The same application as the fixture's client, run under Alice's uid, so the user is what
  // differs between the two.
  ClientSpec alice = ClientSpec::app();
  alice.uid = kAlice;
  auto user = fx.startClient(alice);
  ASSERT_EQ(user->test(), "OK");
  auto refused = [&](uint64_t id, const Value& payload) {
    // The text names the message and the user, but it is the same for the three deletions below.
    // Comparing with the count taken before sending keeps the second and third from passing on the
    // first one's line.
    size_t before = count("refused: message " + std::to_string(id) + " from user " + std::to_string(kAlice));
    user->send(id, payload);
    ASSERT_TRUE(log().waitFor([&](auto&) {
      return count("refused: message " + std::to_string(id) + " from user " + std::to_string(kAlice)) > before;
    })) << id << [&] {
      // Runs only when the assertion fails, as gtest evaluates streamed values just in that case.
      std::string all;
      for (auto& l : log().messages()) all += l + "\n";
      return all;
    }();
  };
  refused(kAGMsgUninstall, Value(std::string("xpc_empty_message")));
  refused(kAGMsgDeletePath, Value(fx.path("/Library/Application Support/Aegiron/Quarantine")));
  refused(kAGMsgDeletePath, Value(fx.path("/Applications/Aegiron.app")));
  refused(kAGMsgDeletePath, Value(fx.path("/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist")));
  EXPECT_EQ(app->test(), "OK");  // still running
  EXPECT_EQ(readFile(fx.path("/Library/Application Support/Aegiron/Quarantine/bob-file")), "bob's quarantined file");
  EXPECT_TRUE(stdfs::exists(fx.path("/Applications/Aegiron.app/Contents/MacOS/Aegiron")));
  EXPECT_TRUE(stdfs::exists(fx.path("/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist")));

  // Her own home's items of the product are hers to delete.
  writeAs(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/cache"), "c", kAlice);
  ::chown((platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")).c_str(), kAlice, kAlice);
  user->send(kAGMsgDeletePath, Value(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")));
  EXPECT_TRUE(waitUntil([&] { return !stdfs::exists(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")); }));

  // A member of the administrators' group.
  ClientSpec admin = ClientSpec::app();
  // Bob is an ordinary uid as well; the added group is what sets him apart from Alice, whose
  // request for the Quarantine folder was refused above.
  admin.uid = kBob;
  admin.groups = {AGAdministratorsGroup()};
  auto administrator = fx.startClient(admin);
  ASSERT_EQ(administrator->test(), "OK");
  administrator->send(kAGMsgDeletePath, Value(fx.path("/Library/Application Support/Aegiron/Quarantine/bob-file")));
  EXPECT_TRUE(waitUntil([&] { return !stdfs::exists(fx.path("/Library/Application Support/Aegiron/Quarantine/bob-file")); }));
}

// Starts the daemon; the application (in app) tells it her home and asks for the bundle at trash
// back, which the daemon refuses.
void askForTheBundleBackAndSeeItRefused(DaemonFixture& fx, const std::string& home, const std::string& trash,
                                        std::unique_ptr<integration::ClientProcess>& app) {
  // The assertions return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well. The client is handed back through app, which lets the caller send further
  // requests over it.
  ASSERT_TRUE(fx.startDaemon());
  app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  app->send(kAGMsgUserHomePath, Value(home));
  ASSERT_TRUE(fx.daemonLog().waitForLine("home path: " + home));
  app->send(kAGMsgRestoreAppFromTrash, Value(trash));
  // Once the refusal is logged the decision has been made, and the caller can check that nothing
  // was moved.
  ASSERT_TRUE(fx.daemonLog().waitForLine("refused: "));
}

// The bundle of the build's install root, deleted into the user's trash before the daemon starts.
TEST(SystemActionsRestore, TheBundleComesBackFromTheTrashOnlyWhenItIsTheSignedOne) {
  DaemonFixture fx(integration::Layout::InstalledBundle);
  const std::string home = fx.path("/Users/alice");
  mkdirAs(home, kAlice);
  mkdirAs(platform::root::inHome(home, ".trash"), kAlice);
  const std::string trash = platform::root::inHome(home, ".trash") + "/Aegiron.app";
  const std::string installed = fx.path("/Applications/Aegiron.app");
  // Moved, not copied: the bundle keeps its owners and signature files, and /Applications is left
  // empty, which the is_empty check below relies on.
  stdfs::rename(installed, trash);
  // Unsigned once its program's signature is gone.
  const std::string signature = trash + "/Contents/MacOS/Aegiron" + platform::codesign::kSignatureSuffix;
  // The signature is a file of its own beside the program. It is kept in the temporary root so
  // that it can be put back for the second half.
  stdfs::rename(signature, fx.path("/aside.agsig"));

  std::unique_ptr<integration::ClientProcess> app;
  ASSERT_NO_FATAL_FAILURE(askForTheBundleBackAndSeeItRefused(fx, home, trash, app));
  auto& log = fx.daemonLog();
  EXPECT_TRUE(stdfs::exists(trash + "/Contents/MacOS/Aegiron"));
  EXPECT_FALSE(stdfs::exists(installed));
  EXPECT_TRUE(stdfs::is_empty(fx.path("/Applications"))) << "nothing left behind";

  // Daemon, client, path and message stay the same for the second request; the returned signature
  // is the one thing changed, so it must be what decides.
  stdfs::rename(fx.path("/aside.agsig"), signature);
  app->send(kAGMsgRestoreAppFromTrash, Value(trash));
  EXPECT_TRUE(waitUntil([&] { return stdfs::exists(installed + "/Contents/MacOS/Aegiron"); }));
  EXPECT_FALSE(stdfs::exists(trash));
  // The moves were the daemon's own: the deletion guard of the watched folder took none of them
  // for the bundle's removal.
  EXPECT_EQ(app->test(), "OK");
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("reason = "), std::string::npos) << line;
}

// The bundle in the trash is root's, but a folder root runs programs from is a link (root's too) to
// a folder of the user's holding the genuine signed programs: it stays in the trash.
TEST(SystemActionsRestore, ABundleWithALinkInsideStaysInTheTrash) {
  // Each folder is tried with a fixture of its own, as the first round leaves its bundle altered
  // and in the trash.
  for (const char* swapped : {"Contents/Library/LaunchServices", "Contents/Library/sorv"}) {
    SCOPED_TRACE(swapped);
    DaemonFixture fx(integration::Layout::InstalledBundle);
    const std::string home = platform::root::homeOf("alice");
    mkdirAs(platform::root::path("/Users"));
    mkdirAs(home, kAlice);
    mkdirAs(home + "/.trash", kAlice);
    mkdirAs(home + "/mine", kAlice);
    const std::string trash = home + "/.trash/Aegiron.app";
    const std::string installed = fx.path("/Applications/Aegiron.app");
    stdfs::rename(installed, trash);
    const std::string linkAt = trash + "/" + swapped;
    // Keeps the folder's own name: "Contents/Library/sorv" becomes "mine/sorv" in Alice's home.
    const std::string hers = home + "/mine/" + stdfs::path(linkAt).filename().string();
    stdfs::rename(linkAt, hers);
    // lchown changes a link itself and not what it points to. The iterator yields what is inside
    // the folder but not the folder, which is why that gets its own call below.
    for (auto& item : stdfs::recursive_directory_iterator(hers)) ASSERT_EQ(::lchown(item.path().c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::lchown(hers.c_str(), kAlice, kAlice), 0);
    stdfs::create_directory_symlink(hers, linkAt);

    std::unique_ptr<integration::ClientProcess> app;
    ASSERT_NO_FATAL_FAILURE(askForTheBundleBackAndSeeItRefused(fx, home, trash, app));
    EXPECT_TRUE(stdfs::is_symlink(linkAt));
    EXPECT_FALSE(stdfs::exists(installed));
    EXPECT_TRUE(stdfs::is_empty(fx.path("/Applications"))) << "nothing left behind";
  }
}

TEST_F(SystemActions, CollectedLogsAreTheUsersAndTheProductsOnly) {
  writeAs(fx.path("/Library/Application Support/Aegiron/Version.log"), "1.0.0");
  // Bob's contents in this and the next two files contain the word "bob", which the walk at the
  // end searches for in whatever was collected.
  writeAs(fx.path("/Library/Logs/Aegiron/AGMonitor-bob.log"), "bob's", kBob);
  writeAs(fx.path("/Library/Logs/DiagnosticReports/AGMonitor_bob.crash"), "bob's crash", kBob);
  writeAs(platform::root::inHome(bobHome, "Library/Logs/AGMonitor.log"), "bob's own", kBob);
  mkdirAs(platform::root::inHome(home, "Library"), kAlice);
  mkdirAs(platform::root::inHome(home, "Library/Logs"), kAlice);
  writeAs(platform::root::inHome(home, "Library/Logs/AGMonitor.log"), "alice's", kAlice);
  // The system information is read under the temporary root, so the expected text is known:
  // NAME="Test OS" must come out as "ProductName:" with Test OS, without the quotes, and
  // VERSION_ID=7 as "ProductVersion:" with 7.
  writeAs(fx.path("/etc/os-release"), "NAME=\"Test OS\"\nVERSION_ID=7\n");
  writeAs(fx.path("/proc/cpuinfo"), "processor\t: 0\nmodel name\t: Probe CPU\n");
  writeAs(fx.path("/Applications/Aegiron.app/Contents/Info.plist"), "<plist/>");

  app->send(kAGMsgCollectLogs, Value(home));
  const std::string f = platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/LogInfoTemp");
  // The bundle's information is the last thing collected (read once it is there).
  ASSERT_TRUE(waitUntil([&] {
    // The content is compared too, because the file can exist before its text has been written.
    return platform::fs::exists(f + "/app_info.plist") && readFile(f + "/app_info.plist") == "<plist/>";
  }));
  EXPECT_EQ(readFile(f + "/install_version.log"), "1.0.0");
  EXPECT_EQ(readFile(f + "/AGMonitor.log"), "alice's");
  EXPECT_NE(readFile(f + "/run_env.log").find("ProductName:\tTest OS\nProductVersion:\t7\n"), std::string::npos);
  EXPECT_NE(readFile(f + "/system_info.xml").find("Probe CPU"), std::string::npos);
  EXPECT_EQ(ownerOf(f), kAlice);
  // Starts at Caches and not at LogInfoTemp, so the folders created on the way down must be
  // Alice's as well.
  for (auto& e : stdfs::recursive_directory_iterator(platform::root::inHome(home, "Library/Caches"))) {
    EXPECT_EQ(ownerOf(e.path().string()), kAlice) << e.path();
    if (e.is_regular_file()) {
      EXPECT_EQ(readFile(e.path().string()).find("bob"), std::string::npos) << e.path();
    }
  }
  EXPECT_TRUE(log().waitForLine("logFolderpath = " + f));
}

TEST_F(SystemActions, CaptureDevicesAreChangedDirectly) {
  mkdirAs(fx.path("/dev"));
  // The three nodes share one device number and one mode, so the name is all the daemon can tell
  // them apart by: bpf0 must go from 0600 to 0644 while null stays at 0600.
  for (const char* name : {"bpf0", "bpf1", "null"})
    ASSERT_EQ(::mknod(fx.path(std::string("/dev/") + name).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  act(kAGMsgPacketCaptureReadable, Value(kAGEmptyMessage), "chmod result = 0");
  struct stat st {};
  ASSERT_EQ(::stat(fx.path("/dev/bpf0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(fx.path("/dev/null").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SystemActions, KillHitsAProductProgramAndSparesOthers) {
  const std::string helper = fx.path("/Applications/Aegiron.app/Contents/MacOS/Helper");
  // Both processes run the same sleep program; the copy lies inside the bundle, so where the
  // program is, not what it does, makes the difference. The long sleep keeps them from ending by
  // themselves during the test.
  copyProgram("/bin/sleep", helper);
  auto product = spawn(fx.root(), helper, {"1000"});
  auto other = spawn(fx.root(), "/bin/sleep", {"1000"});
  ASSERT_TRUE(product && other);
  // The name given does match the process, which shows that a matching name is not enough for a
  // program outside the bundle.
  app->send(kAGMsgKillProcess, Value(Dictionary{{"pid", int64_t(other->pid())}, {"path", "sleep"}}));
  ASSERT_TRUE(log().waitForLine("is not a program of the product"));
  app->send(kAGMsgKillProcess, Value(Dictionary{{"pid", int64_t(product->pid())}, {"path", "/"}}));
  app->send(kAGMsgKillProcess, Value(Dictionary{{"pid", int64_t(product->pid())}, {"path", "Aegiron"}}));
  auto ended = product->waitForExit(std::chrono::steady_clock::now() + integration::kWait);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->signaled());
  // After a death by signal, status holds the signal's number, so this tells the kill from a sleep
  // that ran out.
  EXPECT_EQ(ended->status, SIGKILL);
  EXPECT_TRUE(other->isRunning());
  // The spared process is the test's own to end, and waiting for it reaps it.
  other->kill();
  other->waitForExit();
}

TEST_F(SystemActions, LaunchJobsAreTheSignedOnesOfTheBundle) {
  // The root's launchd stand-in, which the daemon's launchctl reaches.
  for (const char* program : {"launchctl", "aglaunchd"}) copyProgram(binDir() + "/" + program, fx.path(std::string("/bin/") + program));
  integration::Supervisor supervisor(fx);
  ASSERT_TRUE(supervisor.start());
  const std::string label = "com.veltrano.Aegiron.testjob";
  const std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
                            "</string><key>ProgramArguments</key><array><string>/bin/sleep</string><string>1000</string>"
                            "</array><key>RunAtLoad</key><true/></dict></plist>";
  const std::string resource = fx.path("/Applications/Aegiron.app/Contents/Resources/" + label + ".plist");
  // Kept without the root's prefix, since this is the form sent to the daemon; the test adds the
  // prefix with fx.path() when it writes the file.
  const std::string job = "/Library/LaunchDaemons/" + label + ".plist";
  writeAs(resource, plist);
  writeAs(fx.path(job), plist);

  act(kAGMsgEnableLaunchJob, Value(Dictionary{{"path", job}, {"label", label}}), "refused: ");  // not signed yet
  EXPECT_FALSE(supervisor.jobPid(label));

  // The bundle's copy is signed, not the one in LaunchDaemons. Both hold the same text, and the
  // request that follows is the one just refused.
  signAsMaker(resource, "com.veltrano.Aegiron");  // as part of the bundle
  act(kAGMsgEnableLaunchJob, Value(Dictionary{{"path", job}, {"label", label}}), "ret = 0");
  // "ret = 0" reports the command's result; the job's process is waited for separately.
  EXPECT_TRUE(supervisor.waitForRunningJob(label));
  // Unloading takes the bare path, where enabling takes a dictionary with path and label. It waits
  // for the same text as the enabling did, which works because act() looks for a new line.
  act(kAGMsgUnloadLaunchJob, Value(job), "ret = 0");
  EXPECT_FALSE(supervisor.jobPid(label));
  // The application ends before the supervisor, which kills whatever still runs from the root.
  app->stop();
  supervisor.stop();
}

}  // namespace
