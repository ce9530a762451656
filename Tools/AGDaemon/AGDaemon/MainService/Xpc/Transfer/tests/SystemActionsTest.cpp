// The privileged system actions on the product's own places, and their refusals elsewhere.
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/tests/TransferTestSupport.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/root/Root.h"

using platform::Dictionary;
using platform::Value;
using namespace transfer_test;

namespace {

// --- 613 --------------------------------------------------------------------------------------

TEST_F(TransferTest, DeletePathRemovesOnlyItemsOfTheProductsPlaces) {
  // The stored home is what opens places inside a home. Only Alice's is stored, so the same folder
  // in Bob's home stays closed even though its name fits.
  storedHome = home;
  mkdir(root + "/etc");
  write(root + "/etc/passwd", "root:x:0:0");
  write(platform::root::under(root, "/Library/Application Support/Other/data"), "other");
  // The path qualifies but the owner does not: a user's file inside a system place must be
  // refused.
  write(platform::root::under(root, "/Library/Application Support/Aegiron/user-file"), "u", kAlice);
  mkdir(platform::root::inHome(home, "Library/Caches"), kAlice);
  mkdir(platform::root::inHome(bobHome, "Library/Caches/com.veltrano.Aegiron"), kBob);
  // The opposite pairing for a home: the name begins like the product's and lies in Alice's home,
  // but the file is Bob's.
  write(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron.bob"), "b", kBob);
  mkdir(platform::root::under(root, "/Library/Logs"));
  // The link has a product name and lies in an open folder. Following it would turn
  // AegironLink/passwd into etc/passwd, so links on the way must stop the request.
  stdfs::create_directory_symlink(root + "/etc", platform::root::under(root, "/Library/Logs/AegironLink"));
  mkdir(platform::root::inHome(home, "Library/Logs"), kAlice);
  stdfs::create_directory_symlink(root + "/etc", platform::root::inHome(home, "Library/Logs/AegironOut"));

  struct Case {
    std::string path;
    std::string keep;  // what must still exist afterwards ("" : the path itself is removed)
  } refused[] = {
      {"/", root + "/etc/passwd"},
      {root, root + "/etc/passwd"},
      {root + "/etc/passwd", root + "/etc/passwd"},
      {platform::root::under(root, "/Library/Application Support/Other/data"), platform::root::under(root, "/Library/Application Support/Other/data")},
      {platform::root::under(root, "/Library/Application Support/Aegiron/../Other/data"), platform::root::under(root, "/Library/Application Support/Other/data")},
      {"Library/Application Support/Other/data", platform::root::under(root, "/Library/Application Support/Other/data")},
      {platform::root::under(root, "/Library/Logs/AegironLink/passwd"), root + "/etc/passwd"},    // a link on the way
      {platform::root::inHome(home, "Library/Logs/AegironOut/passwd"), root + "/etc/passwd"},
      {platform::root::under(root, "/Library/Application Support/Aegiron/user-file"), platform::root::under(root, "/Library/Application Support/Aegiron/user-file")},
      {platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron.bob"), platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron.bob")},
      {platform::root::inHome(bobHome, "Library/Caches/com.veltrano.Aegiron"), platform::root::inHome(bobHome, "Library/Caches/com.veltrano.Aegiron")},
      {platform::root::under(root, "/Library/Application Support/Aegiron/missing"), root + "/etc/passwd"},
  };
  // Not every path can be checked for its own survival: some contain a step up or a link, and one
  // does not exist. The keep column therefore names the real file that would be lost.
  for (const auto& c : refused) {
    log.clear();
    send(613, Value(c.path));
    EXPECT_TRUE(exists(c.keep)) << c.path;
    // The missing item is not refused by a rule but fails with the system's "No such file" text,
    // hence the second alternative.
    EXPECT_TRUE(log.contains("refused") || log.contains("No such")) << c.path;
  }

  // From here on come items that may go, drawn from the different open places, so that the
  // refusals above cannot be explained by a service that deletes nothing.
  write(platform::root::under(root, "/Library/Application Support/Aegiron/old.db"), "db");
  write(platform::root::under(root, "/Applications/Aegiron.app/Contents/Resources/x"), "x");
  write(platform::root::under(root, "/Library/Logs/AegironHelper.log"), "log");
  write(platform::root::under(root, "/Library/LaunchDaemons/com.veltrano.Aegiron.old.plist"), "<plist/>");
  write(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/cache/f"), "c", kAlice);
  ::chown((platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")).c_str(), kAlice, kAlice);
  write(platform::root::inHome(home, "Library/Preferences/com.veltrano.Aegiron.plist"), "p", kAlice);
  // A link as the item itself: the link goes, not what it names.
  stdfs::create_symlink(root + "/etc/passwd", platform::root::under(root, "/Library/Application Support/Aegiron/link"));
  for (const std::string& path :
       {platform::root::under(root, "/Library/Application Support/Aegiron/old.db"), platform::root::under(root, "/Applications/Aegiron.app"),
        platform::root::under(root, "/Library/Logs/AegironHelper.log"), platform::root::under(root, "/Library/LaunchDaemons/com.veltrano.Aegiron.old.plist"),
        platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron"), platform::root::inHome(home, "Library/Preferences/com.veltrano.Aegiron.plist"),
        platform::root::under(root, "/Library/Application Support/Aegiron/link")}) {
    send(613, Value(path));
    EXPECT_FALSE(exists(path)) << path;
  }
  // Several requests above aimed at this file, two through links on the way and the last through a
  // link as the item itself. Unchanged content shows that none of them reached it.
  EXPECT_EQ(read(root + "/etc/passwd"), "root:x:0:0");
}

// What only root or an administrator may ask for (uninstall, the bundle brought back, launch jobs,
// kernel extensions) the message table keeps from the service. 613 acts on the sender's scope: an
// ordinary user may not delete the product's items of the system's places; items of the stored
// home are still the home owner's to delete, and another user's request for them is refused.
TEST_F(TransferTest, OnlyRootOrAnAdministratorDeletesTheProductsSystemPlaces) {
  // The stored home is Alice's, so her system requests fail for lack of rights and not because no
  // home is known.
  storedHome = home;
  senderIsAdministrator = false;
  write(platform::root::under(root, "/Library/Application Support/Aegiron/AGQuarantineManager.db"), "db");
  write(platform::root::under(root, "/Applications/Aegiron.app/Contents/MacOS/Aegiron"), "app", 0, 0755);
  write(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/f"), "c", kAlice);
  ::chown((platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")).c_str(), kAlice, kAlice);
  struct Case {
    uint64_t id;
    Value payload;
    // Alice is refused for system places and Bob for Alice's home. Both get the same line in the
    // log, as both would need root's or an administrator's rights.
    std::optional<uid_t> sender;
    std::string keep;  // what must still be there
  } cases[] = {
      {613, Value(platform::root::under(root, "/Library/Application Support/Aegiron")), kAlice,
       platform::root::under(root, "/Library/Application Support/Aegiron/AGQuarantineManager.db")},
      {613, Value(platform::root::under(root, "/Applications/Aegiron.app")), kAlice, platform::root::under(root, "/Applications/Aegiron.app")},
      {613, Value(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")), kBob, platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    log.clear();
    senderUid = c.sender;
    send(c.id, c.payload);
    // The streamed front() is evaluated only when the check fails, which is when the list has an
    // element; reading it from an empty list would be undefined.
    EXPECT_TRUE(calls.empty()) << calls.front();
    EXPECT_TRUE(launchd->launchctlCalls.empty());
    if (!c.keep.empty()) { EXPECT_TRUE(exists(c.keep)) << c.keep; }
    EXPECT_TRUE(log.contains("only root or a member of the administrators' group may ask for it"));
  }
  // The home's owner deletes the product's items of that home.
  senderUid = kAlice;
  // This is the very request Bob was refused a moment ago; only the sender differs.
  send(613, Value(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")));
  EXPECT_FALSE(exists(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")));
}

TEST_F(TransferTest, WithoutAStoredHomeNoHomePlaceIsOpen) {
  // The item has the right name and owner, and the same kind of request succeeds in the tests that
  // set storedHome. Its survival therefore comes from the missing stored home.
  write(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/f"), "c", kAlice);
  send(613, Value(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron")));
  EXPECT_TRUE(exists(platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron/f")));
}

// --- 601 --------------------------------------------------------------------------------------

class RestoreAppTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // The trash that message 601 accepts is the one in the stored home, so this must be set before
    // a restore can work.
    storedHome = home;
    mkdir(platform::root::inHome(home, ".trash"), kAlice);
    // Applications starts out empty, which onlyTheTrashHasIt relies on when it counts entries.
    mkdir(platform::root::under(root, "/Applications"));
    layBundle(trashBundle());
  }
  std::string trashBundle() const { return platform::root::inHome(home, ".trash") + "/Aegiron.app"; }
  std::string installed() const { return platform::root::under(root, "/Applications/Aegiron.app"); }
  // The identifier can be replaced to get a bundle of the same shape that belongs to another
  // product.
  void layBundle(const std::string& b, const std::string& id = "com.veltrano.Aegiron") {
    write(b + "/Contents/Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + id +
              "</string><key>CFBundleExecutable</key><string>Aegiron</string></dict></plist>");
    // Root as owner and mode 0755 are part of what makes the bundle acceptable; the cases below
    // spoil one or the other.
    write(b + "/Contents/MacOS/Aegiron", "program", 0, 0755);
  }
  // The signature is checked where the bundle was moved for checking, in a hidden folder.
  void isMakerSignedAnywhere() {
    // An entry reads "file|identifier", and the file lies in the staging folder, whose name ends
    // in the process id. With process 4711 that is
    // .Aegiron.app.restoring.4711/Aegiron.app/Contents/MacOS/Aegiron. A check made on the bundle
    // while still in the trash would find no entry and count as unsigned.
    signedFiles = {platform::root::under(root, "/Applications/.Aegiron.app.restoring.") + std::to_string(::getpid()) +
                   "/Aegiron.app/Contents/MacOS/Aegiron|com.veltrano.Aegiron"};
  }
  bool onlyTheTrashHasIt() {
    size_t entries = 0;
    // Directory iteration includes hidden names, so a staging folder left behind is counted too.
    // The cast to void only quiets the warning about an unused variable.
    for (auto& e : stdfs::directory_iterator(platform::root::under(root, "/Applications"))) (void)e, ++entries;
    return exists(trashBundle() + "/Contents/MacOS/Aegiron") && entries == 0;
  }
};

TEST_F(RestoreAppTest, TheSignedBundleOfTheDaemonGoesBackIntoPlace) {
  isMakerSignedAnywhere();
  send(601, Value(trashBundle()));
  EXPECT_TRUE(exists(installed() + "/Contents/MacOS/Aegiron"));
  // The bundle is moved, not copied: after a successful restore the trash no longer has it.
  EXPECT_FALSE(exists(trashBundle()));
  EXPECT_TRUE(log.contains("restore app, trashPath = " + trashBundle()));
}

TEST_F(RestoreAppTest, AnythingElseStaysWhereItIs) {
  isMakerSignedAnywhere();
  struct Case {
    const char* name;
    // Runs after the good state is laid out and spoils one thing in it. Cases with nothing to
    // spoil differ in the path they send.
    std::function<void()> arrange;
    std::string path;
  } cases[] = {
      {"another path", [] {}, home + "/Aegiron.app"},
      {"a step up", [] {}, platform::root::inHome(home, ".trash") + "/../files/Aegiron.app"},
      {"another user's trash", [] {}, platform::root::inHome(bobHome, ".trash") + "/Aegiron.app"},
      {"the user's own folder", [this] { ::chown(trashBundle().c_str(), kAlice, kAlice); }, trashBundle()},
      {"a file others may change", [this] { ::chmod((trashBundle() + "/Contents/MacOS/Aegiron").c_str(), 0777); },
       trashBundle()},
      {"a file of the user inside", [this] { write(trashBundle() + "/Contents/MacOS/evil", "x", kAlice); }, trashBundle()},
      {"another bundle", [this] { layBundle(trashBundle(), "com.other.app"); }, trashBundle()},
      {"unsigned", [this] { signedFiles.clear(); }, trashBundle()},
  };
  for (const auto& c : cases) {
    // The cases change owners, modes and files, so each starts from a freshly laid bundle;
    // otherwise the damage of one would explain the refusal of the next.
    stdfs::remove_all(platform::root::inHome(home, ".trash"));
    stdfs::remove_all(platform::root::under(root, "/Applications"));
    mkdir(platform::root::inHome(home, ".trash"), kAlice);
    mkdir(platform::root::under(root, "/Applications"));
    layBundle(trashBundle());
    isMakerSignedAnywhere();
    // This must come after the signature was registered, because the unsigned case works by
    // clearing that entry.
    c.arrange();
    send(601, Value(c.path));
    // For the cases that send another path, the good bundle in the trash is a bystander that must
    // not be moved either.
    EXPECT_TRUE(onlyTheTrashHasIt()) << c.name;
  }
}

// What is found at the staging folder's name, or an applications folder open to others.
TEST_F(RestoreAppTest, TheStagingFolderIsOnlyEverTheDaemonsOwn) {
  // The same name the service uses, including this process's id, so whatever is arranged here is
  // what the service meets when it wants to stage.
  const std::string staging = platform::root::under(root, "/Applications/.Aegiron.app.restoring.") + std::to_string(::getpid());
  const std::string elsewhere = root + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // True only for the stale folder that is root's with mode 0700: that one is cleared and used.
    // A link, a wider mode or another owner makes the restore stop.
    bool restored;
    std::function<bool()> untouched;  // what else must be as it was arranged
  } cases[] = {
      {"a stale folder of the daemon's", [&] { mkdir(staging, 0, 0700), write(staging + "/Aegiron.app/old", "x"); },
       true, [&] { return !exists(staging); }},
      {"a link to another folder", [&] { mkdir(elsewhere), stdfs::create_directory_symlink(elsewhere, staging); },
       false, [&] { return stdfs::is_symlink(staging) && stdfs::is_empty(elsewhere); }},
      {"a folder others may enter", [&] { mkdir(staging, 0, 0755); }, false,
       [&] { return modeOf(staging) == 0755u && stdfs::is_empty(staging); }},
      {"a user's folder", [&] { mkdir(staging, kAlice, 0700); }, false,
       [&] { return ownerOf(staging) == kAlice && stdfs::is_empty(staging); }},
      {"applications open to others", [&] { ::chmod((platform::root::under(root, "/Applications")).c_str(), 0777); }, false,
       [&] { return stdfs::is_empty(platform::root::under(root, "/Applications")); }},
      {"applications of a user", [&] { ::chown((platform::root::under(root, "/Applications")).c_str(), kAlice, kAlice); }, false,
       [&] { return stdfs::is_empty(platform::root::under(root, "/Applications")); }},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(platform::root::inHome(home, ".trash"));
    // This also removes the staging entry of the previous case. Where that entry is a link,
    // remove_all takes the link away without following it, and the target is removed separately
    // below.
    stdfs::remove_all(platform::root::under(root, "/Applications"));
    stdfs::remove_all(elsewhere);
    mkdir(platform::root::inHome(home, ".trash"), kAlice);
    mkdir(platform::root::under(root, "/Applications"));
    layBundle(trashBundle());
    isMakerSignedAnywhere();
    c.arrange();
    send(601, Value(trashBundle()));
    EXPECT_EQ(exists(installed() + "/Contents/MacOS/Aegiron"), c.restored) << c.name;
    // The bundle must be in exactly one of the two places: in the trash when not restored,
    // installed when restored. Both or neither would be a duplicate or a loss.
    EXPECT_NE(exists(trashBundle() + "/Contents/MacOS/Aegiron"), c.restored) << c.name;
    EXPECT_TRUE(c.untouched()) << c.name;
  }
}

TEST_F(RestoreAppTest, ALinkedTrashOrAnInstalledBundleIsNotTouched) {
  isMakerSignedAnywhere();
  // The trash folder is a link to a folder holding a genuine bundle: not followed.
  stdfs::remove_all(platform::root::inHome(home, ".trash"));
  // The bundle behind the link is as good as the one in the other tests, so the linked trash
  // folder is the only reason left to refuse.
  layBundle(root + "/elsewhere/Aegiron.app");
  stdfs::create_directory_symlink(root + "/elsewhere", platform::root::inHome(home, ".trash"));
  send(601, Value(trashBundle()));
  EXPECT_TRUE(exists(root + "/elsewhere/Aegiron.app/Contents/MacOS/Aegiron"));
  EXPECT_FALSE(exists(installed()));

  stdfs::remove(platform::root::inHome(home, ".trash"));
  mkdir(platform::root::inHome(home, ".trash"), kAlice);
  layBundle(trashBundle());
  layBundle(installed());
  // The marker tells the installed bundle from the one in the trash, which has no such file; a
  // replacement would make it disappear.
  write(installed() + "/marker", "installed");
  send(601, Value(trashBundle()));
  EXPECT_EQ(read(installed() + "/marker"), "installed");
  EXPECT_TRUE(exists(trashBundle()));
  // The system's text for an existing target: putting the bundle in place must fail rather than
  // overwrite what is installed.
  EXPECT_TRUE(log.contains("File exists"));
}

// A trash on another file system than the applications folder: the bundle is copied, and the copy
// (with the hidden folder) is all that goes when the restore is refused. Run in a child with a
// private mount namespace, where the trash is a small file system of its own.
TEST_F(RestoreAppTest, ABundleCopiedFromAnotherFileSystemIsPlacedOrLeavesNothing) {
  const std::string trash = platform::root::inHome(home, ".trash");
  // The unsigned round must leave nothing behind, the signed one must place the bundle.
  for (const bool isSigned : {false, true}) {
    // The mount must not touch the test process, so it is made in a child, which starts with a
    // copy of the fixture and its settings.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The new namespace alone is not enough: mounts marked as shared would still spread to the
      // parent, so all are made private before the small file system covers the trash. Exit code
      // 77 reports that the system did not permit this.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", trash.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        ::_exit(77);
      // The mount hides the bundle laid by SetUp, so a new one is needed on the new file system.
      layBundle(trashBundle());
      // Registered inside the child because the staging path holds the process id, and the child's
      // differs from the parent's.
      if (isSigned) isMakerSignedAnywhere();
      else signedFiles.clear();
      // A rename cannot cross file systems, so the service has to copy the bundle and then remove
      // the original.
      send(601, Value(trashBundle()));
      // The verdict travels as the exit code, since failed expectations in the child would not
      // reach the parent. Leaving through _exit also keeps the child from running the parent's
      // remaining tests and clean-up.
      const bool placed = exists(installed() + "/Contents/MacOS/Aegiron") && !exists(trashBundle());
      ::_exit((isSigned ? placed : onlyTheTrashHasIt()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // This ends the whole test, not just the round, because the second round would meet the same
    // limit.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace for a file system of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0) << (isSigned ? "signed" : "unsigned");
    // What the child placed is in this namespace's applications folder; the trash is untouched here.
    stdfs::remove_all(installed());
  }
}

// --- 604 --------------------------------------------------------------------------------------

TEST_F(TransferTest, CaptureDevicesUnderTheRootBecomeReadable) {
  mkdir(root + "/dev");
  for (const char* name : {"bpf0", "bpf1", "tty0"}) {
    std::string p = root + "/dev/" + name;
    // Real device nodes are needed because the service looks at the file type and not only at the
    // name. Creating them takes root's rights.
    ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << p;
  }
  // The right name on the wrong type: a regular file here and a link below, neither of which may
  // be changed.
  write(root + "/dev/bpf-file", "not a device", 0, 0600);
  stdfs::create_symlink(root + "/dev/tty0", root + "/dev/bpflink");
  send(604, Value());
  EXPECT_EQ(modeOf(root + "/dev/bpf0"), 0644u);
  EXPECT_EQ(modeOf(root + "/dev/bpf1"), 0644u);
  // This covers two mistakes at once: picking devices by type alone, and following bpflink, since
  // chmod through that link would change tty0.
  EXPECT_EQ(modeOf(root + "/dev/tty0"), 0600u) << "neither a device of another name";
  EXPECT_EQ(modeOf(root + "/dev/bpf-file"), 0600u) << "nor a file";
  EXPECT_TRUE(log.contains("chmod result = 0"));

  // With the whole folder gone there is nothing to change, and the logged result turns from 0 to
  // 1.
  stdfs::remove_all(root + "/dev");
  log.clear();
  send(604, Value());
  EXPECT_TRUE(log.contains("chmod result = 1"));
}

// --- 610, 611, 612 ----------------------------------------------------------------------------

class LaunchJobTest : public TransferTest {
 protected:
  static constexpr const char* kLabel = "com.veltrano.Aegiron.daemon";
  void SetUp() override {
    TransferTest::SetUp();
    // The same text goes into the bundle and the job folder, because an installed job is accepted
    // only when it equals the signed copy in the bundle.
    job = plistFor(kLabel);
    write(resource(kLabel), job);
    write(installedJob(kLabel), job);
    // Only the copy in the bundle is registered as signed; the installed file gets its standing
    // from being identical to it.
    signedFiles.insert(resource(kLabel) + "|com.veltrano.Aegiron");
  }
  static std::string plistFor(const std::string& label) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
           "</string><key>Program</key><string>/bin/true</string></dict></plist>";
  }
  // Named after the label, since the service finds the signed copy by the label and not by the
  // installed file's name.
  std::string resource(const std::string& label) const {
    return platform::root::under(root, "/Applications/Aegiron.app/Contents/Resources") + "/" + label + ".plist";
  }
  std::string installedJob(const std::string& label) const { return platform::root::under(root, "/Library/LaunchDaemons") + "/" + label + ".plist"; }
  // The path as messages and launchctl use it, without the test root. installedJob gives the place
  // where the same file really lies during the test.
  static std::string systemJob(const std::string& label) { return "/Library/LaunchDaemons/" + label + ".plist"; }
  static Value job610(const std::string& path, const std::string& label) {
    return Value(Dictionary{{"path", path}, {"label", label}});
  }
  // Hands over the recorded calls and leaves an empty list, so each check sees only the calls
  // since the previous one.
  std::vector<std::vector<std::string>> takeCalls() { return std::exchange(launchd->launchctlCalls, {}); }
  std::string job;
};

TEST_F(LaunchJobTest, EnableLoadsASignedJobOfTheProduct) {
  send(610, job610(systemJob(kLabel), kLabel));
  // Enable takes the label in the system domain while load takes the path, and enable comes first.
  EXPECT_EQ(takeCalls(), (std::vector<std::vector<std::string>>{{"enable", std::string("system/") + kLabel},
                                                                 {"load", systemJob(kLabel)}}));
  EXPECT_TRUE(log.contains("ret = 0"));

  // The status is returned for each launchctl call. With 3 from enable the service stops there, so
  // one call is recorded instead of two, and 3 is what it logs.
  launchd->status = 3;  // the enable fails: nothing is loaded
  send(610, job610(systemJob(kLabel), kLabel));
  EXPECT_EQ(takeCalls(), (std::vector<std::vector<std::string>>{{"enable", std::string("system/") + kLabel}}));
  EXPECT_TRUE(log.contains("ret = 3"));
}

TEST_F(LaunchJobTest, ALabelWithShellTextReachesLaunchctlAsOneArgument) {
  // In a shell the semicolon, the $(id), the backquotes and the pipe would each start something.
  // None of these characters is special in XML, so the label can go into the plist as it stands.
  const std::string label = "com.veltrano.Aegiron.a;$(id) `x` | y";
  // The installed file gets a plain name to show that file name and label may differ: the label
  // inside the file is what has to match the request.
  const std::string name = "com.veltrano.Aegiron.shell";
  write(platform::root::under(root, "/Applications/Aegiron.app/Contents/Resources") + "/" + label + ".plist", plistFor(label));
  write(platform::root::under(root, "/Library/LaunchDaemons") + "/" + name + ".plist", plistFor(label));
  signedFiles.insert(platform::root::under(root, "/Applications/Aegiron.app/Contents/Resources") + "/" + label + ".plist|com.veltrano.Aegiron");
  send(610, job610("/Library/LaunchDaemons/" + name + ".plist", label));
  auto calls = takeCalls();
  // Fatal, because the next line reads the first call.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"enable", "system/" + label}));
}

TEST_F(LaunchJobTest, JobsThatAreNotTheProductsSignedOnesAreRefused) {
  write(root + "/tmp/com.veltrano.Aegiron.evil.plist", plistFor("com.veltrano.Aegiron.evil"));
  write(installedJob("com.veltrano.Aegiron.changed"), plistFor("com.veltrano.Aegiron.changed"));
  // A single added space is the only difference from the installed file. As this copy is signed,
  // the comparison of the contents alone can cause the refusal.
  write(resource("com.veltrano.Aegiron.changed"), plistFor("com.veltrano.Aegiron.changed") + " ");
  signedFiles.insert(resource("com.veltrano.Aegiron.changed") + "|com.veltrano.Aegiron");
  write(installedJob("com.veltrano.Aegiron.unsigned"), plistFor("com.veltrano.Aegiron.unsigned"));
  // Identical copies this time, but no signature is registered, so equality by itself must not be
  // enough.
  write(resource("com.veltrano.Aegiron.unsigned"), plistFor("com.veltrano.Aegiron.unsigned"));
  // Everything fits except the mode: with 0666 anybody could change the file after it was checked.
  write(installedJob("com.veltrano.Aegiron.open"), plistFor("com.veltrano.Aegiron.open"), 0, 0666);
  write(resource("com.veltrano.Aegiron.open"), plistFor("com.veltrano.Aegiron.open"));
  signedFiles.insert(resource("com.veltrano.Aegiron.open") + "|com.veltrano.Aegiron");
  write(installedJob("com.veltrano.Aegiron.users"), plistFor("com.veltrano.Aegiron.users"), kAlice);
  // The link leads to the genuine signed copy and is sent with its proper label, so reading
  // through it would find nothing wrong. It must be refused for being a link.
  stdfs::create_symlink(resource(kLabel), installedJob("com.veltrano.Aegiron.link"));
  write(installedJob("com.other.job"), plistFor("com.other.job"));
  struct Case {
    // In one case the path is good but the label is another job's, and in the last the path leads
    // to the good job by way of a step up.
    std::string path, label;
  } cases[] = {
      {"/tmp/com.veltrano.Aegiron.evil.plist", "com.veltrano.Aegiron.evil"},   // outside the job folders
      {systemJob("com.veltrano.Aegiron.changed"), "com.veltrano.Aegiron.changed"},  // differs from the signed one
      {systemJob("com.veltrano.Aegiron.unsigned"), "com.veltrano.Aegiron.unsigned"},
      {systemJob("com.veltrano.Aegiron.open"), "com.veltrano.Aegiron.open"},   // writable by anybody
      {systemJob("com.veltrano.Aegiron.users"), "com.veltrano.Aegiron.users"}, // a user's file
      {systemJob("com.veltrano.Aegiron.link"), kLabel},                        // a link
      {systemJob("com.other.job"), "com.other.job"},                           // not the product's
      {systemJob(kLabel), "com.veltrano.Aegiron.helper"},                      // another label than its own
      {"/Library/LaunchDaemons/../LaunchDaemons/com.veltrano.Aegiron.daemon.plist", kLabel},
  };
  for (const auto& c : cases) {
    log.clear();
    send(610, job610(c.path, c.label));
    EXPECT_TRUE(takeCalls().empty()) << c.path;
    EXPECT_TRUE(log.contains("refused")) << c.path;
  }
  // Without a label the request is incomplete; only the absence of launchctl calls is checked, not
  // a log line.
  send(610, Value(Dictionary{{"path", systemJob(kLabel)}}));
  EXPECT_TRUE(takeCalls().empty()) << "no label";
}

TEST_F(LaunchJobTest, DisableAndUnloadKeepToTheProductsJobs) {
  send(611, job610(systemJob(kLabel), kLabel));
  // The reverse of enabling: disable by label first, then unload by path. Message 612 below
  // carries only a path and leads to the unload alone.
  EXPECT_EQ(takeCalls(), (std::vector<std::vector<std::string>>{{"disable", std::string("system/") + kLabel},
                                                                 {"unload", systemJob(kLabel)}}));
  send(612, Value(systemJob(kLabel)));
  EXPECT_EQ(takeCalls(), (std::vector<std::vector<std::string>>{{"unload", systemJob(kLabel)}}));
  EXPECT_TRUE(log.contains("path = " + systemJob(kLabel)));

  // The file name is the product's but the label inside belongs to a system job. Judging by the
  // name would let 611 and 612 act on that job.
  write(installedJob("com.veltrano.Aegiron.fake"), plistFor("com.apple.securityd"));
  send(611, job610(systemJob("com.veltrano.Aegiron.fake"), "com.apple.securityd"));
  send(612, Value(systemJob("com.veltrano.Aegiron.fake")));
  send(612, Value(std::string("/System/Library/LaunchDaemons/com.apple.securityd.plist")));
  send(612, Value(std::string("/")));
  // One check is enough for the four requests above, because calls would have gathered in the
  // list.
  EXPECT_TRUE(takeCalls().empty());
}

// --- 614, 615 ---------------------------------------------------------------------------------

TEST_F(TransferTest, KernelExtensionsOfTheMakerOnly) {
  send(614, Value("com.veltrano.filter"));
  send(614, Value("com.apple.iokit.IONetworkingFamily"));
  // The bare prefix with nothing after the dot names no extension and must not pass as the
  // maker's.
  send(614, Value("com.veltrano."));
  EXPECT_EQ(calls, (std::vector<std::string>{"unloadKext com.veltrano.filter"}));
  calls.clear();

  // Writes a bundle that has nothing but an identifier, the one detail these cases differ in
  // besides their place.
  auto kext = [&](const std::string& path, const std::string& id) {
    write(path + "/Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                         "<string>" + id + "</string></dict></plist>");
  };
  kext(platform::root::under(root, "/Library/Extensions/Filter.kext"), "com.veltrano.filter");
  kext(platform::root::under(root, "/Library/Extensions/Other.kext"), "com.other.driver");
  // Its identifier is not the maker's, yet it may be removed: inside the application's own bundle
  // the place decides.
  kext(platform::root::under(root, "/Applications/Aegiron.app/Contents/Library/Extensions/Bundled.kext"), "com.whatever");
  kext(root + "/System/Extensions/Loaded.kext", "com.veltrano.loaded");
  // This folder is not among the usual places. It is accepted because the kernel module list
  // reports it as loaded under a maker's identifier.
  kernelModules->loadedPath = root + "/System/Extensions/Loaded.kext";
  kernelModules->loadedBundleId = "com.veltrano.loaded";
  // Three of the six may go. The other three are another maker's extension, the root folder and
  // the extensions folder itself.
  for (const std::string& p : {platform::root::under(root, "/Library/Extensions/Filter.kext"), platform::root::under(root, "/Library/Extensions/Other.kext"),
                               platform::root::under(root, "/Applications/Aegiron.app/Contents/Library/Extensions/Bundled.kext"),
                               root + "/System/Extensions/Loaded.kext", std::string("/"), platform::root::under(root, "/Library/Extensions")})
    send(615, Value(p));
  EXPECT_EQ(calls, (std::vector<std::string>{"uninstallKext " + platform::root::under(root, "/Library/Extensions/Filter.kext"),
                                              "uninstallKext " + platform::root::under(root, "/Applications/Aegiron.app/Contents/Library/Extensions/Bundled.kext"),
                                              "uninstallKext " + root + "/System/Extensions/Loaded.kext"}));
}

// --- 616 --------------------------------------------------------------------------------------

TEST_F(TransferTest, KillOnlyAProductProcessMatchingTheKeyword) {
  processes->setSignalsEndProcesses(false);  // each case looks at the same table
  auto add = [&](pid_t pid, const std::string& name, const std::string& path) {
    platform::proc::ProcessRecord r;
    r.pid = pid;
    r.name = name;
    r.path = path;
    // Derived from the pid so that the expected value can be worked out below: process 201 starts
    // at 2010.
    r.startTime = uint64_t(pid) * 10;
    processes->add(r);
  };
  add(100, "com.veltrano.Aegiron.daemon", platform::root::under(root, "/Applications/Aegiron.app/Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon"));
  add(201, "AGMonitor", platform::root::under(root, "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor"));
  add(202, "Helper", platform::root::under(root, "/Applications/Aegiron.app/Contents/MacOS/Helper"));
  add(203, "Tools", platform::root::under(root, "/Applications/Halvera/Tools.app/Contents/MacOS/Tools"));
  // The name contains the product's word but the program lies outside the product's folders, so
  // the keyword matches and the request must still fail.
  add(300, "AegironLookalike", "/usr/bin/AegironLookalike");
  add(301, "sshd", "/usr/sbin/sshd");
  struct Case {
    // Zero and negative numbers are tried because kill would take them as process groups, so they
    // have to be turned away before any signal.
    int64_t pid;
    Value keyword;
    bool killed;
    // The log line tells which rule refused; the absence of a signal alone would not show whether
    // the keyword, the place or the pid decided.
    const char* line;
  } cases[] = {
      {201, Value("AGMonitor"), true, "ret = 0"},
      {202, Value("Aegiron"), true, "ret = 0"},   // in the path, not the name
      {203, Value("Tools"), true, "ret = 0"},     // the maker's suite
      {300, Value("Aegiron"), false, "is not a program of the product"},
      {301, Value("sshd"), false, "is not a program of the product"},
      {301, Value("/"), false, "stop kill process because key word is /"},
      {201, Value("Finder"), false, "key word not match"},
      {201, Value(""), false, "stop kill process because key word is"},
      {201, Value(), false, "stop kill process because key word is"},
      {0, Value("Aegiron"), false, "ret = -1"},
      {100, Value("Aegiron"), false, "ret = -1"},  // the daemon itself
      {-5, Value("Aegiron"), false, "ret = -1"},
  };
  for (const auto& c : cases) {
    log.clear();
    // Signals pile up over all cases, so the count is noted first and only later ones are looked
    // at.
    const size_t mark = processes->signalsSent().size();
    Dictionary info;
    info.set("pid", Value(c.pid));
    // A null keyword leaves the key out, which tests a missing entry apart from the empty string
    // of the case before.
    if (!c.keyword.isNull()) info.set("path", c.keyword);
    send(616, Value(info));
    auto kills = signalsSince(mark);
    EXPECT_EQ(!kills.empty(), c.killed) << c.pid << " " << c.keyword.description();
    if (c.killed) {
      // The start time ties the signal to the process that was looked up, so that a new process
      // reusing the pid would not be mistaken for it. For 201 the record is SIGKILL with 2010.
      EXPECT_EQ(kills, (std::vector<platform::proc::FakeProcesses::Signal>{
                           {pid_t(c.pid), SIGKILL, uint64_t(c.pid) * 10}}));
    }
    EXPECT_TRUE(log.contains(c.line)) << c.pid << " " << c.keyword.description();
  }
}


// An ordinary user's 616 reaches only her own product processes; root's and an administrator's
// reach any.
TEST_F(TransferTest, AnOrdinaryUserKillsOnlyHerOwnProcesses) {
  processes->setSignalsEndProcesses(false);  // each case looks at the same table
  // Real and effective user are set apart so that a set-user-ID process can be described.
  auto add = [&](pid_t pid, uid_t real, uid_t effective) {
    platform::proc::ProcessRecord r;
    r.pid = pid;
    r.uid = effective;
    r.name = "AGMonitor";
    r.path = platform::root::under(root, "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor");
    r.startTime = uint64_t(pid) * 10;
    platform::proc::Identity id;
    id.realUid = real;
    id.effectiveUid = effective;
    processes->add(r, id);
  };
  add(401, kAlice, kAlice);
  add(402, kBob, kBob);
  add(403, 0, 0);
  // Alice started it, but it runs with root's rights. Comparing only the real user would let her
  // kill it, so the case expects a refusal.
  add(404, kAlice, 0);  // set-user-ID root
  struct Case {
    pid_t pid;
    uid_t sender;
    // Process 402 is Bob's and appears three times: refused to Alice, allowed to Bob, and allowed
    // to Alice once she is an administrator.
    bool administrator;
    bool killed;
  } cases[] = {
      {401, kAlice, false, true}, {402, kAlice, false, false}, {403, kAlice, false, false},
      {404, kAlice, false, false}, {402, kBob, false, true},   {402, kAlice, true, true},
      {403, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pid << " from " << c.sender);
    log.clear();
    const size_t mark = processes->signalsSent().size();
    senderUid = c.sender;
    senderIsAdministrator = c.administrator;
    // The keyword and program fit in each case, so only the question of whose process it is can
    // change the outcome.
    send(616, Value(Dictionary{{"pid", int64_t(c.pid)}, {"path", "AGMonitor"}}));
    EXPECT_EQ(!signalsSince(mark).empty(), c.killed);
    if (!c.killed) {
      EXPECT_TRUE(log.contains("the process is not the sender's own"));
    }
  }
}

}  // namespace
