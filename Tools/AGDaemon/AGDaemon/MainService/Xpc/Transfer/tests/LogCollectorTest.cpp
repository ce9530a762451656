// Message 603: the collection folder in the given home, as that user, with the product's and that
// user's material only.
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/tests/TransferTestSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGLogCollector.h"
#include "platform/root/Root.h"

using platform::Value;
using namespace transfer_test;

namespace {

// Builds a small file tree under the test root, sends message 603 with a home folder, then reads
// the collection folder, file owners and the log. SetUp lays each wanted file beside a similar one
// that must stay out, so a filter that is too wide fails as surely as one that is too narrow. The
// tests then change the tree or the sender, call collect and look beneath folder(). The last test
// needs no tree: it builds the collector directly and takes its collaborators away one at a time.
class LogCollectorTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    mkdir(root + "/etc");
    write(root + "/etc/shadow", "root:secret", 0, 0600);
    write(platform::root::under(root, "/Library/Application Support/Aegiron/Version.log"), "1.0.0");
    write(platform::root::under(root, "/Library/Logs/Aegiron/AGDaemon.log"), "daemon log");
    write(platform::root::under(root, "/Library/Logs/unrelated.log"), "not ours");
    write(platform::root::under(root, "/Library/Logs/AGUpdate-bob.log"), "bob's", kBob);
    // A hard link is an ordinary file with root as its owner, so neither a symlink check nor an
    // owner check tells it apart. What gives it away is its link count of 2.
    ASSERT_EQ(::link((root + "/etc/shadow").c_str(), (platform::root::under(root, "/Library/Logs/Aegiron-linked.log")).c_str()), 0);
    write(platform::root::under(root, "/Library/Logs/DiagnosticReports/Aegiron_2026.crash"), "root crash");
    write(platform::root::under(root, "/Library/Logs/DiagnosticReports/AGMonitor_bob.crash"), "bob's crash", kBob);
    write(platform::root::under(root, "/Library/Logs/DiagnosticReports/AGMonitor_alice.crash"), "alice's crash", kAlice);
    mkdir(platform::root::inHome(home, "Library"), kAlice);
    write(platform::root::inHome(home, "Library/Logs/AGMonitor.log"), "monitor log", kAlice);
    write(platform::root::inHome(home, "Library/Logs/DiagnosticReports/Aegiron_1.ips"), "user report", kAlice);
    write(platform::root::inHome(home, "Library/Logs/DiagnosticReports/Aegiron_planted.ips"), "bob's report", kBob);
    write(platform::root::inHome(home, "Library/Preferences/com.veltrano.Aegiron.plist"), "prefs", kAlice);
    write(platform::root::inHome(home, "Library/Preferences/com.veltrano.Aegiron.monitor.plist"), "monitor prefs", kAlice);
    // These folders came into being through the writes above, so their owner is set here to make
    // the home look like one Alice really owns.
    for (const std::string& d : {platform::root::inHome(home, "Library/Logs"), platform::root::inHome(home, "Library/Logs/DiagnosticReports"), platform::root::inHome(home, "Library/Preferences")})
      ASSERT_EQ(::chown(d.c_str(), kAlice, kAlice), 0);
    write(platform::root::under(root, "/Applications/Aegiron.app/Contents/Info.plist"), "<plist/>");
    // One product job between a heading and a foreign job: run_env.log is expected to hold the
    // product's row alone.
    launchd->listOutput = "PID\tStatus\tLabel\n12\t0\tcom.veltrano.Aegiron.daemon\n-\t0\tcom.other.job\n";
  }
  std::string folder() const { return platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/LogInfoTemp"); }
  void collect(const std::string& h) { send(603, Value(h)); }
};

TEST_F(LogCollectorTest, FillsTheFolderAsTheUserWithTheProductsAndTheUsersMaterial) {
  collect(home);
  const std::string f = folder();
  struct Expect {
    std::string path;
    // An empty string would still demand an existing, empty file; only nullopt demands that there
    // is none.
    std::optional<std::string> content;  // none: must not exist
  } expected[] = {
      {f + "/install_version.log", "1.0.0"},
      {f + "/com.veltrano.Aegiron.plist", "prefs"},
      {f + "/com.veltrano.Aegiron.monitor.plist", "monitor prefs"},
      {f + "/library_logs/Aegiron/AGDaemon.log", "daemon log"},
      {f + "/library_logs/unrelated.log", std::nullopt},
      {f + "/library_logs/AGUpdate-bob.log", std::nullopt},      // another user's
      {f + "/library_logs/Aegiron-linked.log", std::nullopt},    // a second name of a file of root's
      {f + "/AGMonitor.log", "monitor log"},
      {f + "/DiagnosticReports/userland/Aegiron_1.ips", "user report"},
      {f + "/DiagnosticReports/userland/Aegiron_planted.ips", std::nullopt},
      {f + "/DiagnosticReports/root/Aegiron_2026.crash", "root crash"},
      {f + "/DiagnosticReports/root/AGMonitor_alice.crash", "alice's crash"},
      {f + "/DiagnosticReports/root/AGMonitor_bob.crash", std::nullopt},
      {f + "/run_env.log",
       "sw_vers .....\nProductName:\tTest\nlaunchctl list as root .....\n12\t0\tcom.veltrano.Aegiron.daemon\n"},
      {f + "/system_info.xml", "<plist/>"},
      {f + "/app_info.plist", "<plist/>"},
  };
  // Each file is compared whole, so a stray heading or a row of com.other.job in run_env.log fails
  // just as a missing row does.
  for (const auto& e : expected) {
    if (e.content) {
      EXPECT_EQ(read(e.path), *e.content) << e.path;
    } else {
      EXPECT_FALSE(exists(e.path)) << e.path;
    }
  }
  // Everything made belongs to the user; the folder is the user's alone.
  for (auto& entry : stdfs::recursive_directory_iterator(platform::root::inHome(home, "Library/Caches")))
    EXPECT_EQ(ownerOf(entry.path().string()), kAlice) << entry.path();
  // The recursive iterator yields what lies below its starting folder but not that folder itself,
  // so Caches needs its own check.
  EXPECT_EQ(ownerOf(platform::root::inHome(home, "Library/Caches")), kAlice);
  EXPECT_EQ(modeOf(f), 0700u);
  EXPECT_TRUE(log.contains("logFolderpath = " + f));
  EXPECT_TRUE(log.contains("is left out: it belongs to user 1235"));
}

// Only into the sender's own home (root's and an administrator's: any).
TEST_F(LogCollectorTest, AnotherUsersHomeIsRefused) {
  // The flag must go as well as the user id, since an administrator may collect into any home and
  // Bob's request would then pass.
  senderIsAdministrator = false;
  senderUid = kBob;
  // This file serves twice: while it survives, the refusal came before the old folder was emptied;
  // once it is gone, Alice's own request did empty it.
  write(folder() + "/kept", "alice's", kAlice);
  collect(home);
  EXPECT_EQ(read(folder() + "/kept"), "alice's");
  EXPECT_FALSE(exists(folder() + "/install_version.log"));
  EXPECT_TRUE(log.contains("refused: message 603 from user 1235"));
  senderUid = kAlice;
  collect(home);
  EXPECT_FALSE(exists(folder() + "/kept"));
  EXPECT_EQ(read(folder() + "/install_version.log"), "1.0.0");
}

TEST_F(LogCollectorTest, ASecondRunStartsFromAnEmptyFolder) {
  collect(home);
  // It lies in the folder the first run made, so its absence after the second run shows that old
  // content is cleared and not merely overwritten.
  write(folder() + "/stale.txt", "old", kAlice);
  collect(home);
  EXPECT_FALSE(exists(folder() + "/stale.txt"));
  EXPECT_EQ(read(folder() + "/install_version.log"), "1.0.0");
}

TEST_F(LogCollectorTest, LinksInTheHomeLeadNowhere) {
  // The cache folder is a link to a system folder: nothing is created or removed there.
  mkdir(platform::root::inHome(home, "Library/Caches"), kAlice);
  mkdir(root + "/etc/cron.d");
  // It has the name of the collection folder on purpose. With the link followed,
  // Library/Caches/com.veltrano.Aegiron/LogInfoTemp would be this file, and clearing the old
  // folder would remove it.
  write(root + "/etc/cron.d/LogInfoTemp", "keep");
  stdfs::create_directory_symlink(root + "/etc/cron.d", platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron"));
  collect(home);
  EXPECT_EQ(read(root + "/etc/cron.d/LogInfoTemp"), "keep");
  EXPECT_TRUE(log.contains("create support path fail"));

  // A log entry that is a link to root's secret is copied as a link, never read through.
  stdfs::remove(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron"));
  // The name qualifies, and lchown gives Alice the link itself and not its target, so the entry is
  // not dropped for its name or owner and the handling of links is what gets tested.
  stdfs::create_symlink(root + "/etc/shadow", platform::root::inHome(home, "Library/Logs/Aegiron-secret.log"));
  ::lchown((platform::root::inHome(home, "Library/Logs/Aegiron-secret.log")).c_str(), kAlice, kAlice);
  collect(home);
  EXPECT_TRUE(stdfs::is_symlink(folder() + "/Aegiron-secret.log"));
  for (auto& entry : stdfs::recursive_directory_iterator(folder())) {
    // Both is_regular_file and read follow links, so without this skip the copied link would lead
    // to the secret and fail the test wrongly.
    if (entry.is_symlink()) continue;
    if (entry.is_regular_file()) {
      EXPECT_NE(read(entry.path().string()), "root:secret") << entry.path();
    }
  }
}

TEST_F(LogCollectorTest, EntriesAreChosenByTheirOwnNameNotByTheFoldersAbove) {
  // A user whose name holds the product's word: the rest of their logs stay out.
  const std::string fan = platform::root::under(root, "/Users/Aegironfan");
  // Every path below this home contains the product's word, so a filter matching the full path
  // would let private.log through.
  mkdir(fan, kBob);
  mkdir(platform::root::inHome(fan, "Library"), kBob);
  write(platform::root::inHome(fan, "Library/Logs/private.log"), "private", kBob);
  write(platform::root::inHome(fan, "Library/Logs/AGMonitor.log"), "monitor", kBob);
  ::chown((platform::root::inHome(fan, "Library/Logs")).c_str(), kBob, kBob);
  collect(fan);
  const std::string f = platform::root::inHome(fan, "Library/Caches/com.veltrano.Aegiron/LogInfoTemp");
  EXPECT_EQ(read(f + "/AGMonitor.log"), "monitor");
  EXPECT_FALSE(exists(f + "/private.log"));
}

TEST_F(LogCollectorTest, OnlyAUsersFolderIsAHome) {
  // The list covers folders that are no user's, a path with a step up, a relative path and a home
  // that does not exist.
  for (const std::string& h : {std::string("/"), root, root + "/etc", platform::root::under(root, "/Users/alice/../bob"), platform::root::under(root, "/Users"),
                               std::string("Users/alice"), platform::root::under(root, "/Users/missing")}) {
    collect(h);
  }
  // These are the places a wrongly accepted path would leave traces: the root itself would get
  // Library/Caches, etc would get Library, and alice/../bob would end in Bob's home.
  EXPECT_FALSE(exists(platform::root::under(root, "/Library/Caches")));
  EXPECT_FALSE(exists(root + "/etc/Library"));
  EXPECT_FALSE(exists(platform::root::inHome(bobHome, "Library")));
}

// The collector, built on its own, names a collaborator it was not given.
TEST(LogCollectorEnvironment, EveryCollaboratorIsRequired) {
  // The callbacks return empty results because construction is tested here, not collecting.
  auto complete = [] {
    AGLogCollectorEnvironment e;
    e.root = "/";
    e.swVers = [] { return std::string(); };
    e.hardwareProfileXml = [] { return std::string(); };
    e.launchctlList = [] { return std::optional<std::string>(); };
    return e;
  };
  // The control case: since the complete environment builds, a failure below comes from the one
  // field that was blanked.
  EXPECT_NO_THROW(AGLogCollector{complete()});
  const std::vector<std::pair<const char*, std::function<void(AGLogCollectorEnvironment&)>>> cases = {
      {"root", [](auto& e) { e.root.clear(); }},
      {"swVers", [](auto& e) { e.swVers = nullptr; }},
      {"hardwareProfileXml", [](auto& e) { e.hardwareProfileXml = nullptr; }},
      {"launchctlList", [](auto& e) { e.launchctlList = nullptr; }},
  };
  expectEachFieldRequired<AGLogCollector>(complete(), cases);
}

}  // namespace
