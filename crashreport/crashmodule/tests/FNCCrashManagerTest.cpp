// The crash module: its start and stop, the watchdog, the delayed re-send, an incident and the
// records of user exceptions.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/rawdump/ThreadPark.h"
#include "crashreport/crashmodule/FNCCrashLogic.h"
#include "crashreport/crashmodule/FNCCrashManager.h"
#include "crashreport/logging/FNCLogger.h"
#include "crashreport/logic/tests/UploadFixture.h"
#include "platform/app/Lifecycle.h"
#include "platform/clock/Clock.h"

namespace fennic::testing {
namespace {

using platform::Value;

// Runs the crash module on a virtual clock and replaces the hook functions by counters, so a test
// decides when time passes and can count installs, removals and checks.
class CrashModule : public UploadFixture {
 protected:
  // The base comes first because the request environment, the job manager and the notification
  // center belong to it. The virtual clock must be in place before the module is created and
  // started, so that its timers follow advance().
  void SetUp() override {
    UploadFixture::SetUp();
    clock_ = std::make_shared<platform::clock::VirtualClock>();
    scoped_ = std::make_unique<platform::clock::ScopedClock>(clock_);
    FNCCrashManagerEnvironment env;
    env.request = this->env();
    env.logicManager = manager_.get();
    env.center = &center_;
    env.installHooks = [this] { ++installs_; };
    env.uninstallHooks = [this] { ++uninstalls_; };
    env.checkHooks = [this] { ++hookChecks_; };
    crash_ = FNCCrashManager::create(env);
  }
  // The module is stopped, and the process-wide reporter lets go of it, before the last reference
  // here is dropped. The virtual clock stays until the base has cleaned up, so nothing changes to
  // real time halfway.
  void TearDown() override {
    if (crash_) crash_->disableModule();
    FNCCrashReporter::sharedReporter().setDelegate(nullptr);
    crash_.reset();
    UploadFixture::TearDown();
    scoped_.reset();
  }
  // One interval of the watchdog; waits until its tick (if any) was handled.
  void tick() {
    // Both values are read before the clock moves, or the tick could already be included in them.
    // A suspended timer gives no tick, so there is nothing to wait for. A running one either
    // raises the count or suspends itself, and both end the wait.
    const uint64_t before = crash_->checkerCount();
    const bool suspended = crash_->isProtectTimerSuspended();
    clock_->advance(std::chrono::milliseconds(500));
    if (!suspended) eventually([&] { return crash_->checkerCount() > before || crash_->isProtectTimerSuspended(); });
  }

  std::shared_ptr<platform::clock::VirtualClock> clock_;
  std::unique_ptr<platform::clock::ScopedClock> scoped_;
  std::shared_ptr<FNCCrashManager> crash_;
  // Atomic because the hook checks run on the timer's queue while the test reads the counters from
  // its own thread.
  std::atomic<int> installs_{0}, uninstalls_{0}, hookChecks_{0};
};

// A repeated start of an enabled module succeeds but leaves the install count at 1. After a stop,
// the next start raises it to 2.
TEST_F(CrashModule, EveryStartInstallsTheHooksAgain) {
  ASSERT_TRUE(crash_->enableModule());
  EXPECT_TRUE(crash_->isEnabled());
  EXPECT_TRUE(crash_->isInstalled());
  EXPECT_TRUE(crash_->isObserverRegistered());
  EXPECT_EQ(FNCCrashReporter::sharedReporter().delegate().get(), crash_.get());
  EXPECT_TRUE(crash_->enableModule());  // already enabled: nothing happens
  EXPECT_EQ(installs_, 1);

  ASSERT_TRUE(crash_->disableModule());
  EXPECT_FALSE(crash_->isInstalled());
  EXPECT_FALSE(crash_->isObserverRegistered());
  EXPECT_EQ(uninstalls_, 1);
  // A strategy switches the module on again: the hooks and the observer come back.
  ASSERT_TRUE(crash_->enableModule());
  EXPECT_EQ(installs_, 2);
  EXPECT_TRUE(crash_->isObserverRegistered());
  EXPECT_FALSE(store_->fetchValueForKey(std::string("FNCCrashManager")).isNumber());  // job finished
}

TEST_F(CrashModule, TheWatchdogChecks100TimesAndThenOnlyAtLifecycleEvents) {
  ASSERT_TRUE(info_->enableModule());
  ASSERT_TRUE(crash_->enableModule());
  ASSERT_TRUE(eventually([&] { return crash_->checkerCount() == 1; }));  // at once
  // The check at the start counts as the first, so 99 ticks reach the limit of 100. The other 11
  // find the timer suspended and must change nothing.
  for (int i = 0; i < 110; ++i) tick();
  EXPECT_EQ(crash_->checkerCount(), 100u);
  // The hundredth tick counts itself before it checks the hooks, on the timer's queue.
  EXPECT_TRUE(eventually([&] { return hookChecks_ == 100; }));
  EXPECT_EQ(crash_->checks(), 100u);
  EXPECT_TRUE(crash_->isProtectTimerSuspended());
  EXPECT_EQ(hookChecks_, 100);
  // kDidResignActive and kWillBecomeActive lead to one check each, while the other two lead to
  // none.
  struct Case {
    std::string_view notification;
    int checks;
  } cases[] = {{platform::app::kDidResignActive, 1}, {platform::app::kWillBecomeActive, 1},
               {platform::app::kDidBecomeActive, 0}, {platform::app::kWillResignActive, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.notification));
    const int before = hookChecks_;
    center_.post(std::string(c.notification));
    // Compared right after post() without waiting, so the check has to happen during the call.
    EXPECT_EQ(hookChecks_ - before, c.checks);
  }
  // Checks caused by lifecycle events don't add to the timer's count, which stays at its limit.
  EXPECT_EQ(crash_->checkerCount(), 100u);
  info_->disableModule();
}

TEST_F(CrashModule, StoredReportsAreSentThreeSecondsAfterTheStart) {
  auto stored = FNCExceptionUpload::object();
  stored->type = "100";
  stored->crashTime = 5;
  stored->expName = "SIGBUS";
  // This expuid identifies the report in the request, which proves that the stored one was sent
  // and not a new one.
  stored->expuid = "from-an-earlier-run";
  auto package = FNCExceptionUploadPackage::object();
  package->list = platform::Array{Value(platform::ObjectRef(stored))};
  storeJobFile(package, FNCPersistenceTypeCrash, kExceptionsKey);

  ASSERT_TRUE(crash_->enableModule());
  // The delay is tested from both sides: no job at 2900 ms, one job after another 100 ms, at
  // exactly 3000 ms.
  clock_->advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(manager_->count(), 0u);
  clock_->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return manager_->count() == 1; }));
  ASSERT_TRUE(manager_->waitUntilAllFinished(platform::clock::seconds(30)));
  Value r = request(1);
  ASSERT_EQ(r["package"]["list"].asArray()->size(), 1u);
  EXPECT_EQ(*r["package"]["list"].at(0)["expuid"].asString(), "from-an-earlier-run");
  // Pending file operations have to finish before the missing file says anything about the job.
  store_->waitForFileOperations();
  EXPECT_FALSE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
}

TEST_F(CrashModule, AnIncidentMarksTheRunAndTellsTheOtherModules) {
  ASSERT_TRUE(crash_->enableModule());
  int posted = 0;
  // The observer refers to a local counter and is removed right after the incident, so the
  // notification must have been delivered by the time didCrashAccidentHappened() returns.
  auto token = center_.addObserver(std::string(FNCCrashedNotification), [&](const auto&) { ++posted; });
  crash_->didCrashAccidentHappened();
  center_.removeObserver(token);
  EXPECT_TRUE(crash_->didCrashed());
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(FNCLogger::isLogUrgentMode());
  // Urgent mode is a static setting of the logger, so it would carry over into later tests.
  FNCLogger::setLogUrgentMode(false);
  store_->waitForFileOperations();
  // A second data manager on the same directory reads the mark from the disk, as the next start
  // would, and not from the memory of store_.
  FNCDataManager reread(dir_ + "/Application Support");
  EXPECT_TRUE(reread.fetchValueForKey(std::string(FNCPersistentCrashedLastSession)).boolValue());
  // After an incident the watchdog stops at its next tick and checks nothing more.
  const int before = hookChecks_;
  clock_->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return crash_->isProtectTimerSuspended(); }));
  EXPECT_EQ(hookChecks_, before);
}

// The category is unsigned: uint64_t(-1) is its largest value and maps to "100", while its
// neighbour uint64_t(-2) falls back to "102". Only 4, 5 and 6 have types of their own here, and
// adding 100 doesn't give them: 5 becomes "107".
TEST(UserException, RecordsGetTheTypeOfTheirCategory) {
  struct Case {
    uint64_t category;
    const char* type;
  } cases[] = {{uint64_t(-1), "100"}, {0, "102"}, {1, "102"}, {3, "102"}, {4, "104"},
               {5, "107"},           {6, "106"}, {7, "102"}, {uint64_t(-2), "102"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(FNCUserExceptionRecordType(c.category), c.type);
  }
}

TEST(UserException, RecordsCarryWhatTheApplicationGave) {
  // The record takes crashThread from the thread that builds it, so the calling thread gets a
  // known name first. Linux allows 15 characters for it.
  pthread_setname_np(pthread_self(), "reporting");
  auto error = FNCCrashUserException::exceptionWithError(platform::Error::withDescription("D", 7, "no access"));
  // A stack that is present but empty gives an empty callStack.
  error->userCallStack = std::vector<std::string>();
  auto r = FNCExceptionUploadFromUserException(*error);
  EXPECT_EQ(r->type, "102");
  // Domain and code of the error form the name, and its description becomes the message.
  EXPECT_EQ(r->expName, "NSError(D:7)");
  EXPECT_EQ(r->expMessage, "no access");
  EXPECT_EQ(r->callStack, "");
  EXPECT_EQ(r->crashThread, "reporting");
  EXPECT_EQ(r->expAddr, "");
  EXPECT_TRUE(r->libInfos && r->libInfos->empty());
  EXPECT_TRUE(r->allStacks && r->allStacks->empty());
  EXPECT_EQ(r->expuid->size(), 36u);
  // occurTime is cut to whole seconds, not rounded.
  EXPECT_EQ(r->crashTime, static_cast<int64_t>(error->occurTime));

  auto custom = FNCCrashUserException::exceptionWithCategory(6, std::string("LuaError"));
  custom->userCallStack = std::vector<std::string>{"0 a", "1 b"};
  custom->extraInfo = platform::Dictionary{{"k", "v"}};
  auto c = FNCExceptionUploadFromUserException(*custom);
  EXPECT_EQ(c->type, "106");
  // The application's frames are joined by line breaks, with none after the last.
  EXPECT_EQ(c->callStack, "0 a\n1 b");
  EXPECT_EQ(*(*c->userMap)["k"].asString(), "v");
  // Each conversion makes a new expuid, so two records can be told apart.
  EXPECT_NE(c->expuid, r->expuid);
}

}  // namespace
}  // namespace fennic::testing

namespace fennic {
namespace {

TEST(StackSamples, ThreadsAreReadWhileTheyStandStill) {
  // The handler has to be installed before the first sample, since other threads are stopped for
  // reading through this signal.
  ASSERT_TRUE(fnc_park_install_handler(SIGRTMIN + 5));
  std::atomic<bool> stop{false}, running{false};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "sampled");
    // Set after the thread has its name, so once the test sees it, a sample can find "sampled".
    running = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the program. This guard is declared after the worker, so it stops and joins it first on
  // every way out.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, worker};
  while (!running) std::this_thread::yield();
  FNCCrashReporter& reporter = FNCCrashReporter::sharedReporter();
  // From the main thread itself there is no main-thread sample.
  EXPECT_FALSE(reporter.mainThreadCallStackReturnAddresses());
  EXPECT_EQ(reporter.mainThreadCallStackSymbols(), nullptr);

  // A thread that does not answer in time (a loaded machine) is listed without frames: a few tries.
  auto sampledFrames = [](const FNCCrashReport& r) {
    // A missing thread and a thread without frames both give 0, so the loop below tries again in
    // either case.
    for (const auto& t : r.threads())
      if (t->name == "sampled") return t->stackFrames.size();
    return size_t(0);
  };
  std::shared_ptr<FNCCrashReport> all;
  for (int attempt = 0; attempt < 10 && (!all || sampledFrames(*all) == 0); ++attempt)
    all = reporter.allThreadCallStackSymbols();
  ASSERT_TRUE(all);
  EXPECT_GT(all->crashedTime, 0);
  EXPECT_GT(sampledFrames(*all), 0u);
  // Exactly one thread may be highlighted, and it has to be the main thread at index 0.
  int highlighted = 0;
  for (const auto& t : all->threads()) {
    if (t->name == "sampled") { EXPECT_FALSE(t->isHighLightedThread()); }
    if (t->isHighLightedThread()) {
      ++highlighted;
      EXPECT_TRUE(t->isMainThread());
      EXPECT_EQ(t->index, 0);
    }
  }
  EXPECT_EQ(highlighted, 1);
  EXPECT_FALSE(all->images().empty());
  for (const auto& image : all->images()) EXPECT_TRUE(image->path.empty());

  // From another thread: the main thread's addresses and its report.
  std::optional<std::vector<uint64_t>> addresses;
  std::shared_ptr<FNCCrashReport> main;
  std::atomic<bool> done{false};
  // The main thread can't sample itself, so a second thread does it while the main thread keeps
  // running. Both results are tried up to 10 times, because a single sample may come back without
  // frames.
  std::thread sampler([&] {
    for (int attempt = 0; attempt < 10 && !addresses; ++attempt) addresses = reporter.mainThreadCallStackReturnAddresses();
    for (int attempt = 0; attempt < 10 && (!main || main->threads().empty() || main->threads()[0]->stackFrames.empty());
         ++attempt)
      main = reporter.mainThreadCallStackSymbols();
    done = true;
  });
  while (!done) asm volatile("" ::: "memory");  // the main thread runs in this program's code
  // The join comes before the results are read: addresses and main are plain variables written by
  // the sampler. No assertion stands between the start of that thread and this line, so it can't
  // be left unjoined.
  sampler.join();
  ASSERT_TRUE(addresses);
  EXPECT_FALSE(addresses->empty());
  ASSERT_TRUE(main);
  // Unlike the report on all threads, this one lists the main thread alone.
  ASSERT_EQ(main->threads().size(), 1u);
  EXPECT_TRUE(main->threads()[0]->isMainThread());
}

}  // namespace
}  // namespace fennic
