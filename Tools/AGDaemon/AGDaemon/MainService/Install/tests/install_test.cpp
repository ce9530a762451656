// The install routines under a temporary root: laying out the support files, the upgrade with its
// checks and its way back, and the uninstall.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/log/Log.h"
#include "platform/proc/Child.h"
#include "platform/proc/FakeProcesses.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpgradeJournal.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/tests/InstallTestSupport.h"

std::string installtest::testPki() { return AEGIRON_TEST_PKI; }

using installtest::BundleSpec;
using installtest::InstallRoot;
using installtest::Signer;

namespace {

// Gives back the matched texts, not the lines they were found in, in the order of the log. A line
// that holds two of the texts adds two entries, and a text logged twice appears twice, which the
// restore test further down uses to count its lines.
std::vector<std::string> linesContaining(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    for (const auto& t : texts)
      if (l.find(t) != std::string::npos) out.push_back(t);
  return out;
}

// The last entry belongs to a start that finds the engine already there. Keeping it in the same
// list lets one exact comparison show both which steps ran and that this one was absent.
const std::vector<std::string> kCopyLines = {"create App Support path", "move daemon plist file",
                                             "move daemon helper plist file", "move monitor startup plist file",
                                             "copy sorv lib", "sorv lib exist"};

}  // namespace

class CopyFiles : public InstallRoot {};

TEST_F(CopyFiles, FirstStartLaysOutEverythingAndASecondChangesNothing) {
  installtest::makeBundle(bundle());
  platform::log::Capture first;
  ASSERT_EQ(copyFilesIfNeed(), 0);
  // The whole list is compared, so the order of the steps is fixed as well: a plist copied before
  // the support folder was made, or a "sorv lib exist" on a first start, would fail here.
  EXPECT_EQ(linesContaining(first.lines(), kCopyLines),
            (std::vector<std::string>{"create App Support path", "move daemon plist file", "move daemon helper plist file",
                                      "move monitor startup plist file", "copy sorv lib"}));
  EXPECT_EQ(installtest::modeOf(support()), 0755u);
  EXPECT_EQ(platform::fs::readFile(path("/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist")).value(),
            platform::fs::readFile(bundle() + "/Contents/Resources/com.veltrano.Aegiron.daemon.plist").value());
  EXPECT_TRUE(platform::fs::exists(path("/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist")));
  EXPECT_TRUE(platform::fs::exists(path("/Library/LaunchAgents/com.veltrano.Aegiron.startup.plist")));
  EXPECT_EQ(installtest::snapshot(support() + "/sorv"), installtest::snapshot(bundle() + "/Contents/Library/sorv"));

  // Taken after the first start and over the whole of /Library, so a second start that rewrote a
  // plist or the engine differently would show up as a difference, not only one that logged a
  // copy.
  auto before = installtest::snapshot(path("/Library"));
  platform::log::Capture second;
  EXPECT_EQ(copyFilesIfNeed(), 0);
  EXPECT_EQ(linesContaining(second.lines(), kCopyLines), std::vector<std::string>{"sorv lib exist"});
  EXPECT_EQ(installtest::snapshot(path("/Library")), before);
}

TEST_F(CopyFiles, TheSupportFolderIsNeverWritableByOthers) {
  installtest::makeBundle(bundle());
  // One the daemon made under a careless mode is repaired.
  ASSERT_TRUE(platform::fs::createDirectories(support(), 0777).ok());
  EXPECT_EQ(copyFilesIfNeed(), 0);
  EXPECT_EQ(installtest::modeOf(support()), 0755u);
  // One that another user owns is refused, whatever its mode.
  ASSERT_EQ(::chown(support().c_str(), 4242, 4242), 0);
  platform::log::Capture capture;
  EXPECT_EQ(copyFilesIfNeed(), 3);
  EXPECT_TRUE(capture.contains("app support file create failed error = "));
}

// An engine folder in the support folder that is a link (to a folder another user may change) or
// that others may write is put in place afresh from the bundle at the next start.
TEST_F(CopyFiles, AnEngineFolderThatIsALinkOrOpenToOthersIsInstalledAfresh) {
  installtest::makeBundle(bundle());
  ASSERT_EQ(copyFilesIfNeed(), 0);
  const std::string sorv = support() + "/sorv";
  const std::string theirs = platform::root::homeOf("demo") + "/sorv";
  // Each plant starts from the engine folder that the previous pass had installed, so the second
  // one works on a real folder again and its open mode is the one thing wrong with it.
  const std::function<void()> plants[] = {
      [&] {
        // The real folder is moved and the link then leads to it, so the contents seen through the
        // link are exactly right. What must give it away is the link itself, not a missing or
        // altered file.
        ASSERT_TRUE(platform::fs::moveItem(sorv, theirs).ok());
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        ASSERT_EQ(::symlink(theirs.c_str(), sorv.c_str()), 0);
      },
      [&] { ASSERT_EQ(::chmod(sorv.c_str(), 0777), 0); },
  };
  for (const auto& plant : plants) {
    (void)platform::fs::removeItem(theirs);
    // The move in the first plant needs its parent folder to exist, and the target must be free,
    // which is why the removal before this comes first and may find nothing to remove.
    ASSERT_TRUE(platform::fs::createDirectories(platform::root::homeOf("demo")).ok());
    plant();
    platform::log::Capture capture;
    EXPECT_EQ(copyFilesIfNeed(), 0);
    EXPECT_TRUE(capture.contains("installed afresh"));
    // The link has to be gone, not merely lead to good contents: a mode or a listing read through
    // it could look correct while the engine still lay in the demo user's home.
    EXPECT_FALSE(platform::fs::isSymlink(sorv));
    EXPECT_EQ(installtest::modeOf(sorv), 0755u);
    EXPECT_EQ(installtest::snapshot(sorv), installtest::snapshot(bundle() + "/Contents/Library/sorv"));
  }
}

// Takes one part out of a complete bundle per case and starts afresh. The three property lists
// share the result 6, so the log line is what tells which of them was missing; the engine folder
// has its own result, 8.
TEST_F(CopyFiles, EachMissingPartOfTheBundleHasItsCode) {
  struct Case {
    std::string missing;
    int result;
    std::string line;
  };
  const Case cases[] = {
      {"Contents/Resources/com.veltrano.Aegiron.daemon.plist", 6, "AGDaemon plist file move failed, error = "},
      {"Contents/Resources/com.veltrano.Aegiron.helper.plist", 6, "AGDaemon helper plist file move failed, error = "},
      {"Contents/Resources/com.veltrano.Aegiron.startup.plist", 6, "monitor startup plist file move failed, error = "},
      {"Contents/Library/sorv", 8, "copySorvLib failed, error = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    (void)platform::fs::removeItem(path("/Library"));
    (void)platform::fs::removeItem(bundle());
    // Bundle and /Library are both new for each case. Otherwise a file installed by an earlier
    // case could stand in for the missing one, as an engine already in the support folder is
    // logged as existing and not copied again.
    installtest::makeBundle(bundle());
    ASSERT_TRUE(platform::fs::removeItem(bundle() + "/" + c.missing).ok());
    platform::log::Capture capture;
    EXPECT_EQ(copyFilesIfNeed(), c.result);
    EXPECT_TRUE(capture.contains(c.line));
  }
}

// --- the upgrade ------------------------------------------------------------------------------------

class Upgrade : public InstallRoot {
 protected:
  // Lays out a complete 6.0.0 installation first, then takes the snapshot that failed upgrades are
  // measured against. The launchctl record is cleared last, so a test sees just the calls its own
  // steps cause.
  void SetUp() override {
    installtest::makeBundle(bundle(), BundleSpec::ofVersion("6.0.0"));
    ASSERT_EQ(copyFilesIfNeed(), 0);
    installed_ = installtest::snapshot(bundle());
    clearLaunchctlCalls();
  }
  std::string newBundle() const { return path("/Users/demo/Downloads/Aegiron.app"); }
  // The test bundles carry a line of text in place of the daemon's program, so this returns
  // "daemon 6.1.0" and not the bare number. It reads the bundle in the installed place, whichever
  // one the swap has left there.
  std::string installedVersion() const {
    return platform::testing::readFile(bundle() + "/Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon");
  }
  // The installed bundle as SetUp left it, keyed by the path relative to the bundle. Equality with
  // a later snapshot means that no entry was added, lost or changed.
  std::map<std::string, std::string> installed_;
};

TEST_F(Upgrade, ASignedBundleReplacesTheInstalledOne) {
  installtest::makeBundle(newBundle(), BundleSpec::ofVersion("6.1.0"));
  installtest::write(newBundle() + "/Contents/Resources/tool", "#!/bin/sh\n", 06777);
  // The mode given when a file is created may be cut down by the process's umask, while chmod sets
  // it as written. This makes sure the tool really is writable by its group and by others before
  // the upgrade sees it.
  ASSERT_EQ(::chmod((newBundle() + "/Contents/Resources/tool").c_str(), 06777), 0);
  ASSERT_EQ(::chown((newBundle() + "/Contents/Resources/tool").c_str(), 4242, 4242), 0);
  platform::log::Capture capture;
  EXPECT_EQ(appUpgradeLogic("6.1.0", newBundle()), 0);
  EXPECT_EQ(installedVersion(), "daemon 6.1.0");
  EXPECT_EQ(platform::testing::readFile(support() + "/Version.log"), "6.1.0");
  EXPECT_EQ(platform::testing::readFile(support() + "/sorv/Sorv"), "engine 6.1.0");
  // No job is ever unloaded: the daemon's is restarted in place, then the helper's.
  EXPECT_EQ(launchctlCalls(), (std::vector<std::string>{
                                  "kickstart -k system/com.veltrano.Aegiron.daemon",
                                  "kickstart -k system/com.veltrano.Aegiron.helper",
                              }));
  EXPECT_TRUE(capture.contains("app src path = " + newBundle()));
  EXPECT_TRUE(capture.contains("appUpgradeLogic, write 6.1.0 to versionfile"));
  // Nothing is left behind: no staging folder, no source.
  EXPECT_FALSE(platform::fs::exists(path("/Applications/.Aegiron.app.upgrade")));
  EXPECT_FALSE(platform::fs::exists(newBundle()));
  // What the daemon installed is its own and not writable by others.
  for (const auto& [rel, what] : installtest::snapshot(bundle())) {
    // lstat looks at a link itself and not at what it leads to, so the owner checked next is that
    // of the entry in the bundle even when the entry is a link.
    struct stat st {};
    ::lstat((bundle() + "/" + rel).c_str(), &st);
    EXPECT_EQ(st.st_uid, ::geteuid()) << rel;
    // Linux reports the mode of a symbolic link as 0777, which says nothing about who may change
    // it. Without this condition each link in the bundle would fail the mask below.
    if (!S_ISLNK(st.st_mode)) {
      // The mask joins the set-user-ID, set-group-ID and sticky bits (07000) with write for the
      // group (020) and for others (002). A mode of 0755 gives 0 and passes; 0777 would give 022
      // and fail.
      EXPECT_EQ(st.st_mode & 07022, 0u) << rel;
    }
  }
}

// Each bundle is refused with the same result 9, so the log line shows at which stage it stopped:
// taking the files in, recognising the bundle, or checking its signatures. After each of them the
// installation must equal the snapshot from SetUp, with no job touched and no staging folder left.
TEST_F(Upgrade, ABundleThatFailsItsChecksLeavesEverythingAsItWas) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string line;
  };
  const Case cases[] = {
      {"no bundle at the path", [](const std::string&) {}, "move app file failed"},
      {"a folder that is not a bundle",
       [](const std::string& p) { installtest::write(p + "/Contents/readme.txt", "x"); }, "bundle is nil"},
      {"the bundle of another program",
       [](const std::string& p) { installtest::makeBundle(p, BundleSpec().forProgram("com.example.other")); }, "bundle is nil"},
      {"signed by another developer",
       [](const std::string& p) { installtest::makeBundle(p, BundleSpec().by(Signer::Foreign)); }, "bundle signature error = "},
      {"an unsigned daemon property list",
       [](const std::string& p) {
         installtest::makeBundle(p, BundleSpec().leavingUnsigned("Contents/Resources/com.veltrano.Aegiron.daemon.plist"));
       },
       "bundle signature error = "},
      {"an engine file changed after signing",
       [](const std::string& p) {
         installtest::makeBundle(p);
         // The file keeps its name and place and only its contents change after the bundle was
         // made, so a check that merely looked for the expected files would let it pass.
         installtest::write(p + "/Contents/Library/sorv/main.db", "tampered");
       },
       "bundle signature error = "},
      {"a pipe planted in it",
       [](const std::string& p) {
         // The refusal comes while the files are taken in, with the same line as a path where
         // nothing lies, and not from the signature check. Opening a pipe for reading normally
         // waits until someone writes to it, so a copy that simply opened each entry could hang
         // here.
         installtest::makeBundle(p);
         ::mkfifo((p + "/Contents/Resources/pipe").c_str(), 0644);
       },
       "move app file failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::fs::removeItem(newBundle());
    // The path is emptied before this, so the first case, whose make does nothing, really finds no
    // bundle there and not the one left by a case before it.
    c.make(newBundle());
    clearLaunchctlCalls();
    platform::log::Capture capture;
    EXPECT_EQ(appUpgradeLogic("6.1.0", newBundle()), 9);
    EXPECT_TRUE(capture.contains(c.line));
    EXPECT_EQ(installtest::snapshot(bundle()), installed_);
    EXPECT_TRUE(launchctlCalls().empty());
    EXPECT_FALSE(platform::fs::exists(support() + "/Version.log"));
    EXPECT_FALSE(platform::fs::exists(path("/Applications/.Aegiron.app.upgrade")));
  }
}

TEST_F(Upgrade, AFailureAfterTheSwapPutsTheOldBundleAndItsJobsBack) {
  // This bundle passes the checks but has no engine folder, so the fault shows only when the
  // support files are laid out from it after the swap. Hence the result 8, the one copyFilesIfNeed
  // gives for a missing Contents/Library/sorv, and not the 9 of a refused bundle.
  installtest::makeBundle(newBundle(), BundleSpec::ofVersion("6.1.0").withoutSorv());
  EXPECT_EQ(appUpgradeLogic("6.1.0", newBundle()), 8);
  EXPECT_EQ(installtest::snapshot(bundle()), installed_);
  EXPECT_EQ(platform::testing::readFile(support() + "/sorv/Sorv"), "engine 6.0.0");
  EXPECT_TRUE(platform::fs::exists(path("/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist")));
  EXPECT_TRUE(platform::fs::exists(path("/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist")));
  // The last word on each job is its restart by the old bundle's files; none is ever unloaded.
  auto calls = launchctlCalls();
  for (const char* label : {"com.veltrano.Aegiron.helper", "com.veltrano.Aegiron.daemon"}) {
    // Searches from the end of the record, because calls made for the new bundle before the
    // failure may come earlier. The assertion that follows must stand before the dereference: with
    // no call for the label, last is rend and may not be read.
    auto last = std::find_if(calls.rbegin(), calls.rend(), [&](const std::string& c) { return c.find(label) != std::string::npos; });
    ASSERT_NE(last, calls.rend()) << label;
    EXPECT_EQ(*last, std::string("kickstart -k system/") + label);
  }
  for (const auto& call : calls) EXPECT_FALSE(call.starts_with("unload")) << call;
  EXPECT_FALSE(platform::fs::exists(path("/Applications/.Aegiron.app.upgrade")));
  EXPECT_FALSE(platform::fs::exists(support() + "/Version.log"));
  // The new bundle stays where the client put it.
  EXPECT_TRUE(platform::fs::exists(newBundle()));
}

// An upgrade whose install mode ended half way, as its journal and the bundles' places tell it.
enum class Unfinished { NotSwapped, Swapped, RollingBack };

// Builds the state on disk by hand instead of killing a real install mode, so each stage can be
// reached exactly and more than once in one test. Upgrade's SetUp has run before, which gives the
// support folder its 6.0.0 engine.
class UnfinishedUpgrade : public Upgrade {
 protected:
  // The installed 6.0.0 and a new 6.1.0, left as an install mode killed in that state leaves them.
  void leave(Unfinished state) {
    (void)platform::fs::removeItem(AGUpgradeStagingFolder());
    (void)platform::fs::removeItem(bundle());
    (void)platform::fs::removeItem(support() + "/Version.log");
    // The bundles, the staging folder and Version.log are made anew, but the engine in the support
    // folder stays as the last recovery left it. In the table below the rollback case therefore
    // begins with engine 6.1.0 from the case before, and must really put 6.0.0 back.
    installtest::makeBundle(bundle(), BundleSpec::ofVersion("6.0.0"));
    installtest::makeBundle(newBundle(), BundleSpec::ofVersion("6.1.0"));
    // The mode matters: recovery leaves a journal alone when the staging folder is writable by
    // others. The assertions return from this function only, which is why it has to stay void.
    ASSERT_EQ(::mkdir(AGUpgradeStagingFolder().c_str(), 0700), 0);
    const std::string staged = AGUpgradeStagingFolder() + "/Aegiron.app";
    AGUpgradeJournal journal;
    // Before and after the exchange the journal says "installing" alike. The phase alone cannot
    // tell those two states apart; which bundle stands in the installed place has to be found from
    // the identity recorded below.
    journal.phase = state == Unfinished::RollingBack ? "rollingBack" : "installing";
    journal.version = "6.1.0";
    journal.source = newBundle();
    journal.hadOld = true;
    ASSERT_EQ(::rename(newBundle().c_str(), staged.c_str()), 0);
    auto identity = AGIdentityOf(staged);
    ASSERT_TRUE(identity);
    // A rename keeps the device and inode of what it moves. The pair read at the staged place thus
    // still names the new bundle after the exchange: in the swapped states it matches the
    // installed place, otherwise the staged one.
    journal.newDevice = identity->device;
    journal.newInode = identity->inode;
    if (state != Unfinished::NotSwapped) {
      // Swaps the two names in one step, so there is no moment without an installed bundle.
      // Afterwards 6.1.0 stands in the installed place and 6.0.0 in the staging folder; both
      // places must be on one file system.
      ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle().c_str(), RENAME_EXCHANGE), 0);
    }
    ASSERT_TRUE(AGWriteUpgradeJournal(journal).ok());
    clearLaunchctlCalls();
  }
};

// Recovers each state once and checks that bundle, engine and Version.log agree on the version. A
// journal in phase "installing" leads forward once the new bundle is in place and back when it is
// not, while "rollingBack" leads back although the new bundle is still installed.
TEST_F(UnfinishedUpgrade, IsFinishedOrRolledBackByTheNextToLook) {
  struct Case {
    const char* what;
    Unfinished state;
    AGUpgradeRecovery expected;
    const char* version;  // the installed bundle's afterwards
  };
  const Case cases[] = {
      {"killed before the exchange", Unfinished::NotSwapped, AGUpgradeRecovery::RolledBack, "6.0.0"},
      {"killed after the exchange", Unfinished::Swapped, AGUpgradeRecovery::Finished, "6.1.0"},
      {"killed while putting the old bundle back", Unfinished::RollingBack, AGUpgradeRecovery::RolledBack, "6.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    leave(c.state);
    EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), c.expected);
    EXPECT_EQ(installedVersion(), std::string("daemon ") + c.version);
    EXPECT_EQ(platform::testing::readFile(support() + "/sorv/Sorv"), std::string("engine ") + c.version);
    EXPECT_FALSE(platform::fs::exists(AGUpgradeStagingFolder()));
    // leave() removed any earlier Version.log, so one found here was written by this recovery, and
    // a rollback must not write it.
    EXPECT_EQ(platform::fs::exists(support() + "/Version.log"), c.expected == AGUpgradeRecovery::Finished);
    // The helper leaves its own job alone and restarts (or, when the swap never came, loads) the
    // daemon's; once done, nothing is left to do.
    auto calls = launchctlCalls();
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "kickstart -k system/com.veltrano.Aegiron.daemon") != calls.end() ||
                std::find(calls.begin(), calls.end(), "load -w /Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist") !=
                    calls.end());
    for (const auto& call : calls) EXPECT_FALSE(call.starts_with("unload")) << call;
    // A second look must find nothing to do. If the journal had survived, the recovery would run
    // again and restart the daemon each time someone looked.
    EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), AGUpgradeRecovery::None);
  }
}

// The staged old bundle's removal cut short (here by a file that cannot go for now; an install
// mode killed in the middle of it leaves the same): the journal stays, and the next to look
// finishes the upgrade, the removal with it.
TEST_F(UnfinishedUpgrade, ARemovalOfTheStagedBundleCutShortIsFinishedByTheNextToLook) {
  leave(Unfinished::Swapped);
  // After the exchange the staging folder holds the old 6.0.0 bundle, so this file is part of what
  // recovery has to delete and not of the bundle now installed.
  const std::string stuck = AGUpgradeStagingFolder() + "/Aegiron.app/Contents/Info.plist";
  // Made immutable for a while (never past the test), so the removal stops there.
  struct Immutable {
    int fd;
    // The file is opened once and its flag is changed through the descriptor, so clearing the flag
    // does not depend on the path still leading to this file. After a failed open the descriptor
    // is negative, and set() then returns false.
    explicit Immutable(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    bool set(bool on) {
      // Reads the present flags first and changes just the one bit, because the set call replaces
      // the whole flag word and would otherwise drop the file's other attributes.
      int flags = 0;
      if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // Clears the flag on every way out of the test, a failed assertion included. An immutable file
    // left behind could not be deleted with the temporary root.
    ~Immutable() {
      if (fd < 0) return;
      set(false);
      ::close(fd);
    }
  } immutable(stuck);
  // Not every file system has these flags, and setting this one needs a privilege of its own. The
  // test is then skipped, since without a file that resists deletion there is no interrupted
  // removal to look at.
  if (!immutable.set(true)) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);

  // The result is already Finished although the removal has stopped: the new version is installed
  // and only cleaning up remains. The journal is what carries that remainder to the next look.
  EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), AGUpgradeRecovery::Finished);
  EXPECT_EQ(installedVersion(), "daemon 6.1.0");
  EXPECT_TRUE(platform::fs::exists(AGUpgradeJournalPath())) << "the journal went before the bundle it tells of";

  ASSERT_TRUE(immutable.set(false));
  // Finished a second time, since the journal was still there, and this time the folder goes too.
  // Only the look after it returns None, so a single Finished does not prove that nothing remains.
  EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), AGUpgradeRecovery::Finished);
  EXPECT_FALSE(platform::fs::exists(AGUpgradeStagingFolder()));
  EXPECT_EQ(installedVersion(), "daemon 6.1.0");
  EXPECT_EQ(platform::testing::readFile(support() + "/Version.log"), "6.1.0");
  EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), AGUpgradeRecovery::None);
}

// The new install mode completes 6.1.0 before it begins its own work, so two upgrades run in one
// call. The log must show 6.1.0 written to the version file on the way, while the file ends with
// 6.2.0.
TEST_F(UnfinishedUpgrade, IsFinishedFirstByTheNextInstallMode) {
  leave(Unfinished::Swapped);
  // The source may have any folder name; the installed bundle keeps its own. A separate name also
  // keeps this one apart from the 6.1.0 bundle, which leave() took from the same folder.
  const std::string newer = path("/Users/demo/Downloads/Newer.app");
  installtest::makeBundle(newer, BundleSpec::ofVersion("6.2.0"));
  platform::log::Capture capture;
  EXPECT_EQ(appUpgradeLogic("6.2.0", newer), 0);
  EXPECT_TRUE(capture.contains("an earlier upgrade to 6.1.0 was left unfinished"));
  EXPECT_TRUE(capture.contains("appUpgradeLogic, write 6.1.0 to versionfile"));
  EXPECT_EQ(installedVersion(), "daemon 6.2.0");
  EXPECT_EQ(platform::testing::readFile(support() + "/Version.log"), "6.2.0");
  EXPECT_FALSE(platform::fs::exists(AGUpgradeStagingFolder()));
}

// Apart from the folder's mode this is the state that the table above sees finished, so 0777 alone
// turns Finished into None. Nothing is cleaned up either: the journal is left where it is.
TEST_F(UnfinishedUpgrade, AJournalOthersCouldHaveWrittenIsLeftAlone) {
  leave(Unfinished::Swapped);
  ASSERT_EQ(::chmod(AGUpgradeStagingFolder().c_str(), 0777), 0);
  EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), AGUpgradeRecovery::None);
  EXPECT_TRUE(launchctlCalls().empty());
  EXPECT_TRUE(platform::fs::exists(AGUpgradeJournalPath()));
}

// An install mode killed while it copied or checked the new bundle leaves the staging folder with
// no journal: the next to look removes it and says so, unless an install mode still holds it or it
// is not the install's own.
TEST_F(Upgrade, AStagingFolderLeftBeforeTheSwapIsRemovedByTheNextToLook) {
  // mkdir has its mode reduced by the umask, so 0777 could come out as 0755; the chmod after it
  // sets the wanted mode exactly. No journal is written, which is what marks an upgrade that ended
  // before its swap.
  auto stage = [&](mode_t mode) {
    (void)platform::fs::removeItem(AGUpgradeStagingFolder());
    ASSERT_EQ(::mkdir(AGUpgradeStagingFolder().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(AGUpgradeStagingFolder().c_str(), mode), 0);
    installtest::makeBundle(AGUpgradeStagingFolder() + "/Aegiron.app", BundleSpec::ofVersion("6.1.0"));
  };
  stage(0700);
  {
    // The lock lives to the end of this block. Once it is released, the later steps show that the
    // folder is left because of its mode, and then removed when neither reason to keep it holds.
    auto held = AGUpgradeLock::acquireForInstall();
    ASSERT_TRUE(held);
    EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), AGUpgradeRecovery::None);
    EXPECT_TRUE(platform::fs::exists(AGUpgradeStagingFolder() + "/Aegiron.app")) << "an install mode holds it";
  }
  stage(0777);
  EXPECT_FALSE(AGRemoveAbandonedStaging());
  EXPECT_TRUE(platform::fs::exists(AGUpgradeStagingFolder() + "/Aegiron.app")) << "not the install's own";
  stage(0700);
  platform::log::Capture capture;
  // The result is None even though the folder is removed: no upgrade was finished or rolled back,
  // so only the log line and the missing folder show that anything happened.
  EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Helper, std::chrono::milliseconds(0)), AGUpgradeRecovery::None);
  EXPECT_FALSE(platform::fs::exists(AGUpgradeStagingFolder()));
  EXPECT_TRUE(capture.contains("an upgrade ended before its swap had left it"));
  EXPECT_EQ(installedVersion(), "daemon 6.0.0");
  EXPECT_TRUE(launchctlCalls().empty());
}

// With the lock held and a journal present the answer is InProgress, whereas a held lock without a
// journal gave None in the test above. The caller can tell a running upgrade from nothing to do,
// and must touch neither jobs nor journal.
TEST_F(Upgrade, AnUpgradeInProgressIsLeftToItsInstallMode) {
  auto lock = AGUpgradeLock::acquireForInstall();
  ASSERT_TRUE(lock);
  AGUpgradeJournal journal;
  journal.phase = "installing";
  journal.version = "6.1.0";
  ASSERT_TRUE(AGWriteUpgradeJournal(journal).ok());
  clearLaunchctlCalls();
  EXPECT_EQ(AGRecoverUpgrade(AGUpgradeFinisher::Daemon, std::chrono::milliseconds(0)), AGUpgradeRecovery::InProgress);
  EXPECT_TRUE(launchctlCalls().empty());
  EXPECT_TRUE(platform::fs::exists(AGUpgradeJournalPath()));
  lock->removeStaging();
}

// --- the uninstall ----------------------------------------------------------------------------------

namespace {

// A program that stays until killed, started from a copy named name at exe.
std::shared_ptr<platform::proc::Child> startStayer(const std::string& exe) {
  // The checks here are EXPECT and not ASSERT because ASSERT can only be used in a function
  // returning void. A failed spawn is recorded and gives a null pointer.
  EXPECT_TRUE(platform::fs::createDirectories(platform::fs::deletingLastPathComponent(exe)).ok());
  // A copy is needed, not an argument or a link: programs are picked by the executable they run,
  // so the process must have the wanted name and place as its own path.
  EXPECT_TRUE(platform::fs::copyItem(AG_LAUNCH_RECORDER, exe).ok());
  platform::proc::SpawnOptions o;
  o.path = exe;
  o.argv = {exe};
  o.stdinMode = platform::proc::Stdio::Null;
  o.environment = std::vector<std::string>{"AG_STANDIN_STAY=1"};
  auto child = platform::proc::Child::spawn(std::move(o));
  EXPECT_TRUE(child.ok());
  return child ? child.value() : nullptr;
}

}  // namespace

class Uninstall : public InstallRoot {
 protected:
  void SetUp() override {
    installtest::makeBundle(bundle());
    ASSERT_EQ(copyFilesIfNeed(), 0);
    // These stand for what the product leaves in a user's home, plus one preference file of
    // another program. That last one must survive, which shows that the uninstall removes by name
    // and does not clear whole folders.
    for (const char* rel : {"/Library/Group Containers/Q7XW2LM4PZ.com.veltrano.Aegiron/x",
                            "/Library/Application Support/com.veltrano.Aegiron.monitor/x",
                            "/Library/Application Support/com.veltrano.Aegiron/x",
                            "/Library/Application Support/Aegiron/code.txt",
                            "/Library/Preferences/com.veltrano.Aegiron.plist",
                            "/Library/Preferences/com.veltrano.Aegiron.monitor.plist",
                            "/Library/Preferences/com.veltrano.Aegiron.update.plist",
                            "/Library/Caches/com.veltrano.Aegiron/LogInfoTemp/a.log",
                            "/Library/Caches/com.veltrano.Aegiron.monitor/x", "/Library/Caches/com.veltrano.Aegiron.update/x",
                            "/Library/Preferences/com.other.plist"})
      installtest::write(platform::root::inHome(home(), rel), "x");
  }
  std::string home() const { return path("/Users/demo"); }
  // Must be called before uninstallApp. Waiting only records the duration, so the restore test
  // runs without delay and can still check how long would have been waited.
  void setEnvironment(bool withHome, bool restoring) {
    AGInstallEnvironment& env = env_;
    if (withHome) env.userHomeDir = [this] { return std::optional<std::string>(home()); };
    else env.userHomeDir = [] { return std::optional<std::string>(); };
    env.isRestoringFiles = [restoring] { return restoring; };
    env.wait = [this](platform::clock::Duration d) { waits_.push_back(d); };
  }
  AGInstallEnvironment env_;
  std::vector<platform::clock::Duration> waits_;
};

TEST_F(Uninstall, RemovesTheProductAndStopsItsProgramsUnderTheRootOnly) {
  setEnvironment(true, false);
  auto inside = startStayer(bundle() + "/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor");
  auto updater = startStayer(bundle() + "/Contents/Library/LoginItems/AGUpdate.app/Contents/MacOS/AGUpdate");
  platform::testing::TempDir elsewhere("/tmp");
  ::chmod(elsewhere.path().c_str(), 0755);
  // Runs a program of the same name and the same path below its folder, but outside the temporary
  // root. A sweep that compared only names or path endings would end it together with the two
  // inside.
  auto outside = startStayer(elsewhere / "Applications/Aegiron.app/Contents/MacOS/AGMonitor");
  installtest::write(elsewhere / "Library/Application Support/Aegiron/keep", "x");
  auto outsideBefore = installtest::snapshot(elsewhere.path());

  uninstallApp(env_);

  auto ended = [](const std::shared_ptr<platform::proc::Child>& c) {
    auto t = c->waitForExit(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    return t && t->signaled() && t->status == SIGKILL;
  };
  EXPECT_TRUE(ended(inside));
  EXPECT_TRUE(ended(updater));
  EXPECT_TRUE(outside->isRunning());
  outside->kill();
  outside->waitForExit();
  EXPECT_EQ(installtest::snapshot(elsewhere.path()), outsideBefore);

  for (const char* gone : {"/Applications/Aegiron.app", "/Library/Application Support/Aegiron",
                           "/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist",
                           "/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist",
                           "/Library/LaunchAgents/com.veltrano.Aegiron.startup.plist"})
    EXPECT_FALSE(platform::fs::exists(path(gone))) << gone;
  auto left = installtest::snapshot(home());
  // Without this check the loop below would also pass on a home that had been emptied completely.
  EXPECT_EQ(left.count(platform::root::belowHome("Library/Preferences/com.other.plist")), 1u);
  for (const auto& [rel, what] : left)
    EXPECT_TRUE(rel.find("veltrano") == std::string::npos && rel.find("Aegiron") == std::string::npos) << rel;
  // The jobs are removed here, the helper's first and then the daemon's, the reverse of the order
  // in which an upgrade restarts them.
  EXPECT_EQ(launchctlCalls(), (std::vector<std::string>{"remove com.veltrano.Aegiron.helper", "remove com.veltrano.Aegiron.daemon"}));
}

// With no home known, the one that exists must stay untouched, product files included, rather than
// be guessed at. The bundle and the support folder do not depend on it and go all the same.
TEST_F(Uninstall, WithoutAStoredHomeTheSystemPartsAreStillRemoved) {
  setEnvironment(false, false);
  auto homeBefore = installtest::snapshot(home());
  uninstallApp(env_);
  EXPECT_EQ(installtest::snapshot(home()), homeBefore);
  EXPECT_FALSE(platform::fs::exists(bundle()));
  EXPECT_FALSE(platform::fs::exists(support()));
}

TEST_F(Uninstall, ARestoreInProgressKeepsTheSupportFolderAfterOneWait) {
  setEnvironment(true, true);
  platform::log::Capture capture;
  uninstallApp(env_);
  EXPECT_TRUE(platform::fs::exists(support()));
  // The restore never ends here, so the course is: look, log, wait one second, look again, log
  // again, and keep the folder. That gives one wait and two log lines; the bundle is removed
  // regardless.
  EXPECT_EQ(waits_, std::vector<platform::clock::Duration>{platform::clock::seconds(1)});
  EXPECT_EQ(linesContaining(capture.lines(), {"restoring file..."}).size(), 2u);
  EXPECT_FALSE(platform::fs::exists(bundle()));
}

namespace {

// The process table as killing by name listed it, and the processes as they are by the time each
// is looked at again: a process may end or run something else in between.
class ListedThenNow final : public platform::proc::Processes {
 public:
  std::vector<platform::proc::ProcessExecutable> listed;
  // The 100 is this process's own number as currentPid reports it, and the row for pid 100 in the
  // test below relies on it.
  platform::proc::FakeProcesses now{100};

  // Only this answer comes from the old listing; the other calls go to now. That split lets a
  // process change or end between being listed and being signalled, without any real timing.
  std::vector<platform::proc::ProcessExecutable> executables() const override { return listed; }
  pid_t currentPid() const override { return now.currentPid(); }
  std::optional<std::string> name(pid_t pid) const override { return now.name(pid); }
  std::optional<std::string> path(pid_t pid) const override { return now.path(pid); }
  std::optional<uint64_t> startTime(pid_t pid) const override { return now.startTime(pid); }
  std::optional<platform::proc::Identity> identity(pid_t pid) const override { return now.identity(pid); }
  std::vector<platform::proc::ProcessRecord> list() const override { return now.list(); }
  platform::Status kill(pid_t pid, int sig) override { return now.kill(pid, sig); }
  platform::Status signalIfStill(pid_t pid, uint64_t startTime, int sig) override {
    return now.signalIfStill(pid, startTime, sig);
  }
  platform::Result<platform::proc::CommandResult> run(const std::vector<std::string>& argv,
                                                      const platform::proc::CommandOptions& options) override {
    return now.run(argv, options);
  }
  platform::Result<std::shared_ptr<platform::proc::Child>> spawn(platform::proc::SpawnOptions options,
                                                                 platform::proc::TerminationHandler done) override {
    return now.spawn(std::move(options), std::move(done));
  }
};

}  // namespace

// Killing by name lists the table, re-checks each named program under the root and signals it with
// the start time it read, all through the process facility: only a program that still runs the
// named executable under the root is hit, and never this process.
TEST_F(Uninstall, KillingByNameHitsOnlyWhatStillRunsTheNamedProgramUnderTheRoot) {
  using platform::proc::FakeProcesses;
  const std::string monitor = bundle() + "/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor";
  const std::string updater = bundle() + "/Contents/Library/LoginItems/AGUpdate.app/Contents/MacOS/AGUpdate";
  struct Row {
    pid_t pid;
    std::string listedPath;             // what the table said it ran
    std::optional<std::string> nowPath;  // what it runs when looked at again; none: ended
    bool hit;
  } rows[] = {
      {200, monitor, monitor, true},
      {201, "/usr/bin/AGMonitor", "/usr/bin/AGMonitor", false},  // outside the root
      {202, updater, updater, false},                              // not a name asked for
      {203, monitor, "/usr/bin/AGMonitor", false},                 // runs another program by then
      {204, monitor, updater, false},                              // runs another named one of the root
      {205, monitor, std::nullopt, false},                         // ended in between
      {100, monitor, monitor, false},                              // this process itself
  };
  auto processes = std::make_shared<ListedThenNow>();
  std::vector<FakeProcesses::Signal> expected;
  for (const auto& row : rows) {
    processes->listed.push_back({row.pid, row.listedPath});
    if (row.nowPath) {
      platform::proc::ProcessRecord r;
      r.pid = row.pid;
      r.path = *row.nowPath;
      // The name follows from the present path, so pid 203 is still called AGMonitor while running
      // /usr/bin/AGMonitor. A second look that compared names alone would hit it; its path has to
      // rule it out.
      r.name = platform::fs::lastPathComponent(*row.nowPath);
      // Gives each process a start time of its own, 7200 for pid 200, so a signal sent with a
      // start time read from another process would not match the expected one.
      r.startTime = 7000 + uint64_t(row.pid);
      processes->now.add(r);
    }
    if (row.hit) expected.push_back({row.pid, SIGKILL, 7000 + uint64_t(row.pid)});
  }
  AGInstallEnvironment env;
  env.processes = processes;

  killProcessByExecname({"AGMonitor"}, env);

  // The complete record is compared, so the one allowed entry is pid 200 with SIGKILL and start
  // time 7200. A signal to any other row, or a second one to the same process, fails the test.
  EXPECT_EQ(processes->now.signalsSent(), expected);
}
