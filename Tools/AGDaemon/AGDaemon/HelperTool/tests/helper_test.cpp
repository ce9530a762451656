// The helper tool's parts: its log file, how long it stays for waiting clients, and the property
// lists its executable carries.
#include <elf.h>
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/Requirement.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"
#include "platform/proc/Child.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperActivity.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperLog.h"
#include "frameworks/AGCommon/AGLogUtil.h"
#include "platform/testing/Testing.h"

using platform::Value;
using platform::testing::TempDir;
using namespace std::chrono_literals;

namespace {

using platform::testing::readFile;

}  // namespace

// A virtual clock ages the log: the wall time is set to the file's creation date plus 6 or 8 days,
// one on each side of the week, and the log is opened again.
TEST(HelperLog, StartedAfreshOnlyWhenOlderThanAWeek) {
  TempDir dir("/tmp");
  const std::string log = dir / "Library/Logs/helper.log";
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  platform::log::Capture capture;
  // Nothing has made Library/Logs under the new folder, so opening the log has to create the
  // folders as well as the file.
  int fd = AGHelperOpenLog(log);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(capture.contains("log file not exist"));
  EXPECT_TRUE(capture.contains("file create success."));
  ASSERT_EQ(::write(fd, "first\n", 6), 6);
  ::close(fd);
  auto created = AGFileCreationDate(log);
  ASSERT_TRUE(created);
  // The stamp written at creation stands in where the file system keeps no birth time.
  auto stamp = AGFileCreationStamp(log);
  ASSERT_TRUE(stamp);
  // The two dates need not match exactly; up to two seconds between them is accepted.
  EXPECT_LE(std::chrono::abs(*stamp - *created), 2s);

  struct Case {
    std::chrono::hours age;
    bool afresh;
  };
  // The order matters. The 6-day case needs the "first" line still in the file and appends to it;
  // the 8-day case then finds both lines and must leave only its own.
  const Case cases[] = {{std::chrono::hours(24 * 6), false}, {std::chrono::hours(24 * 8), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    clock->setWallTime(*created + c.age);
    fd = AGHelperOpenLog(log);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "next\n", 5), 5);
    ::close(fd);
    EXPECT_EQ(readFile(log), c.afresh ? "next\n" : "first\nnext\n");
    // A file made afresh carries the date it was made again.
    auto restamped = AGFileCreationStamp(log);
    ASSERT_TRUE(restamped);
    // One comparison serves both cases. At 6 days the old stamp stays, close to the creation date,
    // so it is not a day later; at 8 days the new stamp is about 192 hours later.
    EXPECT_EQ(*restamped > *created + std::chrono::hours(24), c.afresh);
  }
}

// Runs the real helper executable as uid 65534 with $HOME pointing to another folder, then looks
// at where the log was written.
TEST(HelperLog, RunAsAUserTheLogIsInThatUsersHomeUnderTheRoot) {
  TempDir root("/tmp");
  ::chmod(root.path().c_str(), 0755);
  // Lets homeOf, inHome and path in this process resolve below the same root that the child is
  // given in AEGIRON_ROOT.
  platform::root::ScopedRoot scoped(root.path());
  const std::string home = platform::root::homeOf("nobody");  // the user database's name of 65534
  TempDir elsewhere("/tmp");
  ::chmod(elsewhere.path().c_str(), 0777);
  ASSERT_TRUE(platform::fs::createDirectories(home).ok());
  // The child has to create Library/Logs in this home, so the home must belong to it. Changing the
  // owner needs root, as does starting the child under another uid.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const platform::testing::ProgramCopy helper(AG_HELPER_EXECUTABLE);  // within the user's reach
  ASSERT_FALSE(helper.path().empty());
  platform::proc::SpawnOptions options;
  options.argv = {helper.path()};
  // The folder given as HOME is open to all, so the child could write there. If Library is missing
  // from it at the end, that is the helper's choice of folder and not a lack of permission.
  options.environment = std::vector<std::string>{"HOME=" + elsewhere.path(), "AEGIRON_ROOT=" + root.path(), "PATH=/nonexistent"};
  options.uid = 65534;
  options.gid = 65534;
  options.stdinMode = platform::proc::Stdio::Null;
  options.stderrMode = platform::proc::Stdio::Null;
  auto child = platform::proc::Child::spawn(std::move(options));
  ASSERT_TRUE(child.ok());
  // The deadline keeps a helper that does not end from hanging the test.
  auto ended = child.value()->waitForExit(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited() && ended->status == 0);
  const std::string log = platform::root::inHome(home, "Library/Logs/AGDaemonHelper.log");
  ASSERT_TRUE(platform::fs::exists(log));
  // The exit line shows that the helper wrote to this file up to its end, which the exit status
  // alone would not tell.
  EXPECT_NE(readFile(log).find("main, exit..."), std::string::npos);
  EXPECT_FALSE(platform::fs::exists(platform::root::path("/Library/Logs/AGDaemonHelper.log")));
  EXPECT_FALSE(platform::fs::exists(elsewhere / "Library"));  // $HOME is not where it writes
}

// Each case acts on the activity under a virtual clock and names the moment, counted from start,
// at which waitUntilIdle must return with a grace of 1 s and a bound of 10 s.
TEST(HelperActivity, StaysForWaitingClientsAndNoLonger) {
  struct Case {
    const char* what;
    std::function<void(AGHelperActivity&, platform::clock::VirtualClock&)> during;  // after the wait began
    platform::clock::Duration returnsAfter;
  };
  const Case cases[] = {
      {"nobody comes: one grace", [](AGHelperActivity&, platform::clock::VirtualClock&) {}, 1000ms},
      {"a connection at 0.5 s: a grace after it",
       [](AGHelperActivity& a, platform::clock::VirtualClock& c) {
         // The touch comes at 500 ms, and one grace of 1000 ms after it gives the expected 1500
         // ms.
         c.advance(500ms);
         a.touch();
       },
       1500ms},
      {"a call that never ends: the bound",
       [](AGHelperActivity& a, platform::clock::VirtualClock&) { a.callBegan(); }, 10000ms},
      {"a call that ends at 2 s: a grace after it",
       [](AGHelperActivity& a, platform::clock::VirtualClock& c) {
         // The call ends at 2000 ms, and the grace runs from its end, not its beginning: 2000 +
         // 1000 = 3000 ms.
         a.callBegan();
         c.advance(2000ms);
         a.callEnded();
       },
       3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<platform::clock::VirtualClock>();
    platform::clock::ScopedClock scoped(clock);
    // Taken before during runs, because during may itself advance the clock and returnsAfter
    // includes that time.
    const auto start = clock->now();
    AGHelperActivity activity;
    c.during(activity, *clock);
    std::atomic<bool> done{false};
    // waitUntilIdle blocks until the virtual clock has moved far enough, so it needs its own
    // thread while this one moves the clock.
    std::thread waiter([&] {
      activity.waitUntilIdle(1000ms, 10000ms);
      done = true;
    });
    // Step up to just before the expected end: the waiter must still wait; then to it.
    while (clock->now() - start + 100ms < c.returnsAfter) clock->advance(100ms);
    // For 1500 ms the loop starts at 500 and stops at 1400, since 1400 + 100 is no longer below
    // 1500. The waiter must not have returned by then.
    EXPECT_FALSE(done.load());
    // Advances by exactly what is left, 100 ms in that example. Nothing moves the clock after
    // this, so a waiter that wanted longer would hold up join().
    clock->advance(c.returnsAfter - (clock->now() - start));
    waiter.join();
    EXPECT_TRUE(done.load());
  }
}

namespace {

// The contents of the named section of an ELF64 file.
std::optional<std::string> elfSection(const std::string& file, const std::string& name) {
  std::string bytes = readFile(file);
  if (bytes.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  auto section = [&](size_t i) { return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff + i * eh->e_shentsize); };
  // The header's e_shstrndx is the index of the section that holds the names of all sections; each
  // sh_name is an offset into it.
  const Elf64_Shdr* names = section(eh->e_shstrndx);
  for (size_t i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr* sh = section(i);
    // Names in that table end with a null byte, so the comparison covers the whole name and
    // ".ag_info" would not match ".ag_info_plist".
    if (bytes.c_str() + names->sh_offset + sh->sh_name == name)
      return bytes.substr(sh->sh_offset, sh->sh_size);
  }
  return std::nullopt;
}

// Decodes a property list carried in a section of the helper's executable. A missing or
// undecodable section is recorded as a failure and gives an empty dictionary, because the ASSERT
// macros cannot be used in a function that returns a value.
platform::Dictionary embedded(const std::string& section) {
  auto text = elfSection(AG_HELPER_EXECUTABLE, section);
  EXPECT_TRUE(text) << section;
  if (!text) return {};
  auto value = platform::plist::decode(*text);
  EXPECT_TRUE(value.ok() && value->isDictionary()) << section;
  return value.ok() && value->isDictionary() ? *value->asDictionary() : platform::Dictionary{};
}

}  // namespace

// Reads both lists out of the built executable, so a build that leaves out a section fails here as
// well as one with a wrong value.
TEST(HelperPlists, TheExecutableCarriesItsInformationAndLaunchdLists) {
  platform::Dictionary info = embedded(".ag_info_plist");
  EXPECT_EQ(info["CFBundleIdentifier"], Value("com.veltrano.Aegiron.helper"));
  EXPECT_EQ(info["CFBundleName"], Value("com.veltrano.Aegiron.helper"));
  EXPECT_EQ(info["CFBundleInfoDictionaryVersion"], Value("6.0"));
  EXPECT_EQ(info["CFBundleShortVersionString"], Value("1.0"));
  EXPECT_EQ(info["CFBundleVersion"], Value("1"));

  platform::Dictionary job = embedded(".ag_launchd_plist");
  EXPECT_EQ(job["Label"], Value("com.veltrano.Aegiron.helper"));
  EXPECT_EQ(job["RunAtLoad"], Value(true));
  ASSERT_TRUE(job["MachServices"].isDictionary());
  // Exactly one service may be listed; a second name would pass the lookup on the next line but
  // not this count.
  EXPECT_EQ(job["MachServices"].asDictionary()->size(), 1u);
  EXPECT_EQ(job["MachServices"]["com.veltrano.Aegiron.helper"], Value(true));

  // The job the daemon installs is the embedded one with the helper's program added.
  auto installed = platform::plist::readFile(std::string(AEGIRON_SOURCE_DIR) +
                                             "/Tools/AGDaemon/AGDaemon/Resources/com.veltrano.Aegiron.helper.plist");
  ASSERT_TRUE(installed.ok());
  // These keys stand in both lists, and a change made to only one of them fails here.
  for (const char* key : {"Label", "RunAtLoad", "MachServices"}) EXPECT_EQ((*installed)[key], job[key]) << key;
  EXPECT_EQ((*installed)["Program"],
            Value("/Applications/Aegiron.app/Contents/Library/LaunchServices/com.veltrano.Aegiron.helper"));
}

// Takes the client requirement from the embedded list and checks it against small programs signed
// here with the test certificates.
TEST(HelperPlists, TheAuthorisedClientIsTheMakersApplication) {
  platform::Dictionary info = embedded(".ag_info_plist");
  ASSERT_TRUE(info["SMAuthorizedClients"].isArray());
  ASSERT_EQ(info["SMAuthorizedClients"].asArray()->size(), 1u);
  auto requirement = platform::codesign::Requirement::parse(*info["SMAuthorizedClients"].at(0).asString());
  ASSERT_TRUE(requirement.ok()) << requirement.error().description();

  TempDir dir("/tmp");
  TempDir anchors("/tmp");
  ASSERT_TRUE(platform::fs::copyItem(std::string(AEGIRON_TEST_PKI) + "/vendor-root.pem", anchors / "root.pem").ok());
  // The only certificate put into the anchors folder is the vendor root copied above, and the
  // store gets that folder for both of its paths.
  platform::codesign::TrustStore trust(anchors.path(), anchors.path());
  struct Case {
    const char* leaf;
    const char* identifier;
    bool authorised;
  };
  // The first case alone has both the right leaf and the right identifier. The second changes just
  // the identifier and the last two just the leaf, so each part of the requirement is shown to
  // matter by itself.
  const Case cases[] = {{"maker", "com.veltrano.Aegiron", true},
                        {"maker", "com.veltrano.Aegiron.monitor", false},
                        {"foreign", "com.veltrano.Aegiron", false},
                        {"rogue-maker", "com.veltrano.Aegiron", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " " + c.identifier);
    // Leaf and identifier together make a different file name for each case, so no program is
    // signed over another's.
    const std::string program = dir / (std::string(c.leaf) + "-" + c.identifier);
    platform::testing::writeFile(program, "program");
    const std::string pki = AEGIRON_TEST_PKI;
    ASSERT_TRUE(platform::codesign::signProgram(program, c.identifier,
                                                {pki + "/" + c.leaf + ".pem", pki + "/" + c.leaf + ".key",
                                                 pki + "/" + c.leaf + "-chain.pem"})
                    .ok());
    auto signing = platform::codesign::checkProgramAtPath(program, trust);
    // Reading the signature must succeed in the refused cases too, so that a refusal comes from
    // the requirement and not from a failed check.
    ASSERT_TRUE(signing.ok());
    EXPECT_EQ(requirement->isSatisfiedBy(*signing), c.authorised);
  }
}

// Root's log names every user's files: root's and the log readers' group's only, also when an
// older version left it open to all.
TEST(HelperLog, RootsLogIsForRootAndTheLogReadersOnly) {
  // Without root the file could not get root's owner and group, so there is nothing to test.
  if (::geteuid() != 0) GTEST_SKIP() << "the log of root's helper";
  TempDir dir("/tmp");
  const std::string log = dir / "Library/Logs/helper.log";
  // The first round starts with no file and tests creation. The second starts with an existing
  // file of mode 0644, whose mode has to be narrowed on opening.
  for (bool leftOpen : {false, true}) {
    SCOPED_TRACE(leftOpen ? "left open by an older version" : "made anew");
    ::unlink(log.c_str());
    if (leftOpen) {
      ASSERT_TRUE(platform::fs::createDirectories(dir / "Library/Logs").ok());
      std::ofstream(log) << "old\n";
      ::chmod(log.c_str(), 0644);
    }
    int fd = AGHelperOpenLog(log);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so 0640 means owner read and write,
    // group read and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The mode lets the group read, so the group itself has to be the right one.
    EXPECT_EQ(st.st_gid, AGLogReadersGroup());
  }
}
