// The update service: engine files taken from a client's path only when they are what the maker
// signed, and the start of install mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/proc/FakeProcesses.h"
#include "platform/testing/ExpectEachFieldRequired.h"
#include "platform/testing/Testing.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpdateService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/tests/InstallTestSupport.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/AGXpcService.h"

using installtest::InstallRoot;
using installtest::Signer;

namespace {

// Exercises the two entry points of the update service, one for engine files and one for the whole
// application, against a scratch root. EngineUpdate puts files in a downloads folder, calls the
// service as the updater and compares the support folder, the log and the notifications. AppUpdate
// replaces install mode with a shell script whose first output line is the outcome, and records
// the stopping and starting of protection in one event list. That list is also written from the
// thread that sees the child end, so it has a lock and the cases wait for it where the order is
// not fixed.
const AGPeerIdentity kUpdater = AGPeerIdentity::ofUser(0, 0, {}, "com.veltrano.Aegiron.update");


// Counts "SorvUpdateNotify" posts while it lives.
class UpdateNotifications {
 public:
  UpdateNotifications() {
    // The callback captures this, so the object has to stay in place while it is registered; the
    // destructor ends the registration by the token kept here.
    token_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        "SorvUpdateNotify", [this](const platform::notify::Notification&) {
          std::lock_guard lock(mu_);
          ++count_;
          cv_.notify_all();
        });
  }
  ~UpdateNotifications() { platform::notify::NotificationCenter::defaultCenter().removeObserver(token_); }
  bool waitForOne() {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a post that came before this call counts at
    // once. After 20 s without one the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ > 0; });
  }
  // Reads the number without waiting, for the cases that expect no post.
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  platform::notify::ObserverToken token_ = 0;
};

}  // namespace

// Fixture for engine files: a bundle is made and its files copied in before the test body, so an
// update meets a populated support folder.
class EngineUpdate : public InstallRoot {
 protected:
  void SetUp() override {
    installtest::makeBundle(bundle());
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs on a half-prepared
    // folder.
    ASSERT_EQ(copyFilesIfNeed(), 0);
  }
  std::string downloads() const { return path("/Users/demo/Downloads"); }
  std::string engine() const { return support() + "/sorv"; }
  // Engine updates spawn nothing and leave real-time protection alone.
  AGUpdateEnvironment fromTheUpdater() {
    AGUpdateEnvironment env;
    env.xpcService = &xpc_;
    // Empty functions rather than null ones: the service refuses to be built with a null
    // collaborator, as the last test here shows.
    env.stopRealTimeProtection = [] {};
    env.startRealTimeProtection = [] {};
    env.userHomeDir = [] { return std::optional<std::string>(); };
    env.processes = std::make_shared<platform::proc::FakeProcesses>();
    return env;
  }
  // Declared before service_, which is given its address: members are built in this order and
  // destroyed in reverse, so the pointer stays valid for the service's whole life.
  AGXpcService xpc_;
  AGUpdateService service_{fromTheUpdater()};
};

// Runs with a versioned and a plain name. Success means a move: the content, the mode and the
// signature arrive in the support folder, and both source files are gone.
TEST_F(EngineUpdate, ASignedEngineFileTakesItsPlace) {
  for (const char* name : {"Sorv-9.0", "Sorv"}) {
    SCOPED_TRACE(name);
    const std::string source = downloads() + "/" + name;
    installtest::write(source, std::string("new engine ") + name, 0755);
    // Signing follows the write because the signature belongs to these bytes; the refusal test
    // changes a file after signing to show the difference.
    installtest::signFile(source, "com.veltrano.Aegiron.sorv");
    // The observer and the log capture are set up before the call, so that nothing it posts or
    // logs is missed.
    UpdateNotifications notifications;
    platform::log::Capture capture;
    EXPECT_EQ(service_.updateSorvWithFilePath(source, kUpdater), 0);
    EXPECT_EQ(platform::testing::readFile(engine() + "/" + name), std::string("new engine ") + name);
    EXPECT_EQ(installtest::modeOf(engine() + "/" + name), 0755u);
    // Checks the installed copy, not the source, so it passes only when a signature valid for the
    // engine's identifier stands beside the new file.
    EXPECT_TRUE(AGCheckMakerSignatureAt(engine() + "/" + name, "com.veltrano.Aegiron.sorv").ok());
    EXPECT_FALSE(platform::fs::exists(source));
    EXPECT_FALSE(platform::fs::exists(source + ".agsig"));
    // Waiting instead of reading the count lets this hold whether the post is delivered before or
    // after the call returns.
    EXPECT_TRUE(notifications.waitForOne());
    EXPECT_TRUE(capture.contains("sorv has update"));
  }
}

// Every case must give the same three results: -1, the failure in the log, and an unchanged
// /Library. Paths of the wrong form come first, then wrong signatures, then things that are not
// regular files.
TEST_F(EngineUpdate, AnythingElseIsRefusedAndTheSupportFolderStaysAsItWas) {
  // The defaults yield a file the service would accept, so a case that overrides one argument is
  // refused for that one reason.
  auto signedFile = [this](const std::string& name, Signer who = Signer::Maker,
                           const std::string& id = "com.veltrano.Aegiron.sorv") {
    installtest::write(downloads() + "/" + name, "engine", 0755);
    installtest::signFile(downloads() + "/" + name, id, who);
    return downloads() + "/" + name;
  };
  struct Case {
    std::string what;
    std::function<std::string()> make;  // the client's path
  };
  // The functions run later, in the loop, and their files stay in the shared downloads folder. The
  // names from Sorv-9.1 on differ from case to case, so no case leans on another's file.
  const Case cases[] = {
      {"a path ending in ..", [&] { signedFile("Sorv-9.0"); return downloads() + "/.."; }},
      {"a path ending in .", [&] { return downloads() + "/."; }},
      {"a path ending in a slash", [&] { return signedFile("Sorv-9.0") + "/"; }},
      {"an empty path", [] { return std::string(); }},
      {"a signature's name", [&] { return signedFile("Sorv.agsig"); }},
      {"an unsigned file", [&] { return signedFile("Sorv-9.1", Signer::None); }},
      {"a file signed by another developer", [&] { return signedFile("Sorv-9.2", Signer::Foreign); }},
      {"a file the maker signed as another program", [&] { return signedFile("Sorv-9.3", Signer::Maker, "com.veltrano.Aegiron"); }},
      {"a file changed after signing",
       [&] {
         auto p = signedFile("Sorv-9.4");
         // The signature file written by signedFile stays in place; only the content beneath it
         // changes from "engine" to "changed".
         installtest::write(p, "changed", 0755);
         return p;
       }},
      {"a link to a signed file",
       [&] {
         // The file and its signature are both linked, so following the links would lead to a
         // valid pair. What is left to refuse is the link itself.
         auto target = signedFile("Sorv-9.5");
         ::symlink(target.c_str(), (downloads() + "/Sorv-9.6").c_str());
         ::symlink((target + ".agsig").c_str(), (downloads() + "/Sorv-9.6.agsig").c_str());
         return downloads() + "/Sorv-9.6";
       }},
      {"a pipe", [&] {
         ::mkfifo((downloads() + "/Sorv-9.7").c_str(), 0644);
         // Opening a pipe for reading blocks until a writer comes, and none does here, so the
         // service has to refuse it without waiting on it.
         return downloads() + "/Sorv-9.7";
       }},
      {"a file that does not exist", [&] { return downloads() + "/Sorv-9.8"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The path is made before the snapshot, so that the comparison covers just what the service
    // call does.
    const std::string clientPath = c.make();
    auto before = installtest::snapshot(path("/Library"));
    UpdateNotifications notifications;
    platform::log::Capture capture;
    EXPECT_EQ(service_.updateSorvWithFilePath(clientPath, kUpdater), -1);
    EXPECT_TRUE(capture.contains("move sorv file failed"));
    EXPECT_EQ(installtest::snapshot(path("/Library")), before);
    EXPECT_EQ(notifications.count(), 0);
  }
}

// --- the start of install mode ---------------------------------------------------------------------

class AppUpdate : public InstallRoot {
 protected:
  // Builds working collaborators that a test may then override one by one. The home directory is
  // copied into its callback, so it may outlive the caller's argument.
  AGUpdateEnvironment environment(std::optional<std::string> home) {
    AGUpdateEnvironment env;
    env.xpcService = &xpc_;
    // Takes the pointer as it is now: a test that wants a new FakeProcesses must replace
    // processes_ before calling this.
    env.processes = processes_;
    env.stopRealTimeProtection = [this] {
      std::lock_guard lock(eventsMu_);
      events_.push_back("stop");
    };
    env.startRealTimeProtection = [this] {
      std::lock_guard lock(eventsMu_);
      events_.push_back("start");
    };
    env.userHomeDir = [home] { return home; };
    return env;
  }
  // Install mode stood in for by a shell command with the pipes the service asked for.
  void installModeRuns(const std::string& script) {
    // Only the path and the arguments are swapped before a real child is spawned; the other
    // options pass through. The fake still reports the request as the service made it, which lets
    // a test check the original command line.
    processes_->setSpawnHandler([script](platform::proc::SpawnOptions o, platform::proc::TerminationHandler end) {
      o.path = "/bin/sh";
      o.argv = {"/bin/sh", "-c", script};
      return platform::proc::Child::spawn(std::move(o), std::move(end));
    });
  }
  std::shared_ptr<platform::proc::FakeProcesses> processes_ = std::make_shared<platform::proc::FakeProcesses>();
  AGXpcService xpc_;
  // What was done to real-time protection (also from the thread that sees a child end).
  std::vector<std::string> events() {
    std::lock_guard lock(eventsMu_);
    return events_;
  }
  void clearEvents() {
    std::lock_guard lock(eventsMu_);
    events_.clear();
  }
  // The events once there are `count` of them (or after 20 s): a child's end is seen on the
  // thread that reaps it, and no case may end before its child has.
  std::vector<std::string> eventsOnce(size_t count) {
    // Waits for at least `count` events but returns the full list, so a surplus event still fails
    // the caller's comparison.
    platform::testing::eventually([&] { return events().size() >= count; }, std::chrono::seconds(20));
    return events();
  }
  // Guards events_, which the test's thread reads while a child's end may be adding to it.
  std::mutex eventsMu_;
  std::vector<std::string> events_;
};

// Checks the command line the service asks for, with and without a known home directory.
TEST_F(AppUpdate, StartsInstallModeInASessionOfItsOwn) {
  struct Case {
    std::optional<std::string> home;
    std::string passed;
  };
  // A missing home directory is passed as an empty argument, not left out, so the bundle path
  // stays the fifth entry of argv.
  const Case cases[] = {{path("/Users/demo"), path("/Users/demo")}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    // A fresh fake for each case, so that the count of one spawn below does not include the case
    // before.
    processes_ = std::make_shared<platform::proc::FakeProcesses>();
    // The script answers 0 and then sits in cat until its input is closed. It can end only if the
    // service lets go of the pipe.
    installModeRuns("echo 0; cat > /dev/null");
    clearEvents();
    AGUpdateService service(environment(c.home));
    EXPECT_EQ(service.updateAppWithFilePath("/Users/demo/Downloads/Aegiron.app", "6.1.0", kUpdater), 0);
    auto spawns = processes_->spawnsRequested();
    // Fatal, because the next line indexes the first spawn.
    ASSERT_EQ(spawns.size(), 1u);
    const auto& o = spawns[0];
    const std::string exe = bundle() + "/Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon";
    EXPECT_EQ(o.path, exe);
    EXPECT_EQ(o.argv, (std::vector<std::string>{exe, "AGDaemonRuningInstallApp", "6.1.0", c.passed,
                                                "/Users/demo/Downloads/Aegiron.app"}));
    EXPECT_TRUE(o.newSession);
    // The answer closed install mode's input, so it ends, and protection comes back while the
    // service still runs.
    EXPECT_EQ(eventsOnce(2), (std::vector<std::string>{"stop", "start"}));
  }
}

// The answer is what install mode made of the bundle, and protection runs again after every
// upgrade that did not replace the daemon.
TEST_F(AppUpdate, TheAnswerIsInstallModesOutcomeAndProtectionResumesAfterAFailure) {
  struct Case {
    const char* what;
    std::string script;
    int64_t answer;
    std::vector<std::string> events;  // once the child has ended
  } cases[] = {
      {"a refused bundle", "echo 9", 9, {"stop", "start"}},
      {"not root", "echo 2", 2, {"stop", "start"}},
      {"a child that ends without a word", "exit 0", -1, {"stop", "start"}},
      {"a garbled outcome", "echo x9", -1, {"stop", "start"}},
      // In place: the answer goes out, then install mode goes on; it ended without replacing this
      // daemon, so protection comes back.
      {"in place, and then failed", "echo 0; cat > /dev/null; exit 0", 0, {"stop", "start"}},
  };
  // Each script runs against a new fake, an empty event list and a new service, so the expected
  // events belong to that script alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    processes_ = std::make_shared<platform::proc::FakeProcesses>();
    installModeRuns(c.script);
    clearEvents();
    AGUpdateService service(environment(path("/Users/demo")));
    // The printed number is the answer: "echo 9" gives 9. No output and the unreadable "x9" both
    // give -1.
    EXPECT_EQ(service.updateAppWithFilePath("/Users/demo/Downloads/Aegiron.app", "6.1.0", kUpdater), c.answer);
    ASSERT_EQ(processes_->spawnsRequested().size(), 1u);
    EXPECT_EQ(eventsOnce(c.events.size()), c.events);
  }
}

// The refusal is answered only with protection back: here the child's end is seen first and is
// still starting protection (slowly) when the refusal is read.
TEST_F(AppUpdate, ARefusalIsAnsweredOnlyOnceProtectionRunsAgainWhenTheChildsEndCameFirst) {
  std::mutex mu;
  std::condition_variable cv;
  bool endSeen = false;
  // This handler holds the spawn back until the child has ended, which forces the order that a
  // normal run would produce only by chance.
  processes_->setSpawnHandler([&](platform::proc::SpawnOptions o, platform::proc::TerminationHandler end) {
    o.path = "/bin/sh";
    o.argv = {"/bin/sh", "-c", "echo 9"};
    // Wraps the service's own termination callback: the flag is raised first, then the callback
    // runs. The spawn can therefore return while the service is still busy starting protection.
    auto child = platform::proc::Child::spawn(std::move(o), [&, end](const platform::proc::Termination& t) {
      {
        std::lock_guard lock(mu);
        endSeen = true;
      }
      cv.notify_all();
      end(t);
    });
    std::unique_lock lock(mu);
    // The flag is set under the same mutex, so an end that came before this wait is not lost.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return endSeen; });
    return child;
  });
  AGUpdateEnvironment env = environment(path("/Users/demo"));
  env.startRealTimeProtection = [this] {
    // The delay comes before the event is recorded. A service that answered without waiting would
    // return with only "stop" in the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(eventsMu_);
    events_.push_back("start");
  };
  AGUpdateService service(std::move(env));
  EXPECT_EQ(service.updateAppWithFilePath("/Users/demo/Downloads/Aegiron.app", "6.1.0", kUpdater), 9);
  // Reads the list at once instead of using eventsOnce, because "start" must already be there when
  // the call returns.
  EXPECT_EQ(events(), (std::vector<std::string>{"stop", "start"}));
}

// The calls come through the XPC service, which lets only the updater's reach the service.
TEST_F(AppUpdate, OnlyTheUpdaterMayCallTheUpdateEntryPoints) {
  auto xpc = std::make_shared<AGXpcService>();
  AGUpdateEnvironment env = environment(path("/Users/demo"));
  env.xpcService = xpc.get();
  AGUpdateService service(std::move(env));
  // Registers the service's handlers with the XPC service; the calls below go through that object
  // and not directly to the service.
  service.start();
  platform::log::Capture capture;
  // The peer is also user 0 but carries the application's identifier instead of the updater's, so
  // the identifier is what tells them apart.
  auto app = xpc->exportedObjectForPeer({kAGNodeApp}, "Aegiron", AGPeerIdentity::ofUser(0, 0, {}, "com.veltrano.Aegiron"));
  auto ask = [&](const char* selector, platform::Array args) {
    platform::Array answer;
    // The reply is stored in a local of this function, so the answer has to come before invoke
    // returns.
    app->invoke(selector, args, [&](platform::Array r) { answer = std::move(r); });
    return answer;
  };
  EXPECT_EQ(ask(kAGSelUpdateApp, {platform::Value("/Users/demo/Downloads/Aegiron.app"), platform::Value("6.1.0")}),
            platform::Array{platform::Value(int64_t(-1))});
  EXPECT_EQ(ask(kAGSelUpdateSorv, {platform::Value("/Users/demo/Downloads/Sorv")}),
            platform::Array{platform::Value(int64_t(-1))});
  // The refusal comes before any effect: no child was requested and protection was not even
  // stopped.
  EXPECT_TRUE(processes_->spawnsRequested().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(capture.contains("only the updater may make it"));
}

// No spawn handler is set, and the test counts on that making the spawn fail after protection was
// stopped.
TEST_F(AppUpdate, AChildThatCannotStartIsAFailureAndProtectionResumes) {
  AGUpdateService service(environment(path("/Users/demo")));
  platform::log::Capture capture;
  EXPECT_EQ(service.updateAppWithFilePath("/x/Aegiron.app", "6.1.0", kUpdater), -1);
  // There is no child whose end could bring protection back later, so both events must be present
  // on return.
  EXPECT_EQ(events(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_TRUE(capture.contains("error = "));
}

// A forgotten collaborator stops the service from being built, and the error names it; a built
// one registers with the XPC service it was given, never with the shared one.
TEST_F(AppUpdate, EveryCollaboratorIsRequiredAndStartRegistersWithTheOneGiven) {
  // Pairs a field's name with a function that clears just that field in an otherwise complete
  // environment.
  const std::vector<std::pair<const char*, std::function<void(AGUpdateEnvironment&)>>> cases = {
      {"xpcService", [](auto& e) { e.xpcService = nullptr; }},
      {"stopRealTimeProtection", [](auto& e) { e.stopRealTimeProtection = nullptr; }},
      {"startRealTimeProtection", [](auto& e) { e.startRealTimeProtection = nullptr; }},
      {"userHomeDir", [](auto& e) { e.userHomeDir = nullptr; }},
      {"processes", [](auto& e) { e.processes = nullptr; }},
  };
  platform::testing::expectEachFieldRequired<AGUpdateService>(environment(std::nullopt), cases);
  // A local service with no other handlers, so the count of one below can come only from start().
  AGXpcService xpc;
  AGUpdateEnvironment env = environment(std::nullopt);
  env.xpcService = &xpc;
  AGUpdateService wired(std::move(env));
  wired.start();
  EXPECT_EQ(xpc.handlerCount(), 1u);
  EXPECT_EQ(AGXpcService::sharedInstance().handlerCount(), 0u);
}
