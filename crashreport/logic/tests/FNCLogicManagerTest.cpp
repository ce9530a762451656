// The job queue with stand-in jobs: one at a time, in priority order, at most 200, cancelled jobs
// ending without work, the emergency path's bounded wait and the abort timer.
#include "crashreport/logic/FNCLogicManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/log/Log.h"

using namespace fennic;
namespace pclock = platform::clock;

namespace {

// A job that records when it ran and finishes when the test says so (or at once).
class StandInJob : public FNCAbstractLogic {
 public:
  // order and m belong to the fixture and must outlive the job. With holds set, main() returns
  // while the job is still executing, until the test calls finish().
  StandInJob(std::vector<std::string>* order, std::mutex* m, std::string name, bool holds = false)
      : order_(order), m_(m), name_(std::move(name)), holds_(holds) {}
  std::string className() const override { return "StandInJob"; }
  void main() override {
    if (isCancelled()) {
      finish();
      return;
    }
    startedOn = gettid();
    {
      std::lock_guard g(*m_);
      order_->push_back(name_);
    }
    setExecuting(true);  // last: a test that saw it running sees its record
    if (!holds_) finish();
  }
  // The test and the mark share one lock; a job that is already executing is left alone, and so is
  // one cancelled before.
  void cancel() override {
    std::lock_guard g(lock());
    if (!isExecuting() && !isCancelled()) markCancelled();
  }
  std::atomic<pid_t> startedOn{0};

 private:
  std::vector<std::string>* order_;
  std::mutex* m_;
  std::string name_;
  bool holds_;
};

class FNCLogicManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<StandInJob> job(std::string name, bool holds = false, int priority = FNCQueuePriorityNormal) {
    auto j = std::make_shared<StandInJob>(&order_, &mutex_, std::move(name), holds);
    j->setQueuePriority(priority);
    return j;
  }
  std::vector<std::string> order() {
    std::lock_guard g(mutex_);
    return order_;
  }
  static void waitExecuting(const FNCAbstractLogic& j) {
    for (int i = 0; i < 100000 && !j.isExecuting(); ++i) std::this_thread::yield();
    ASSERT_TRUE(j.isExecuting());
  }
  FNCLogicManager manager_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

// The held gate keeps the slot busy while the four others arrive, so their order is settled by
// addLogic's insertion and not by timing.
TEST_F(FNCLogicManagerTest, RunsOneJobAtATimeByPriorityThenArrival) {
  auto gate = job("gate", true);
  manager_.addLogic(gate);
  waitExecuting(*gate);
  manager_.addLogic(job("normal-1"));
  manager_.addLogic(job("low", false, FNCQueuePriorityLow));
  manager_.addLogic(job("high", false, FNCQueuePriorityHigh));
  manager_.addLogic(job("normal-2"));
  EXPECT_EQ(manager_.operationCount(), 5u);
  EXPECT_EQ(order(), (std::vector<std::string>{"gate"}));  // the slot is held until finish()
  gate->finish();
  ASSERT_TRUE(manager_.waitUntilAllFinished(pclock::seconds(10)));
  EXPECT_EQ(order(), (std::vector<std::string>{"gate", "high", "normal-1", "normal-2", "low"}));
  EXPECT_EQ(manager_.count(), 5u);
  EXPECT_EQ(manager_.operationCount(), 0u);
}

TEST_F(FNCLogicManagerTest, NextJobStartsOffTheThreadThatFinishedTheLast) {
  auto first = job("first", true);
  auto second = job("second");
  manager_.addLogic(first);
  waitExecuting(*first);
  manager_.addLogic(second);
  // finish() runs the observer, and with it the pump, on thread t; the next job must reach the
  // serial queue all the same.
  pid_t finisher = 0;
  std::thread t([&] {
    finisher = gettid();
    first->finish();
  });
  t.join();
  ASSERT_TRUE(manager_.waitUntilAllFinished(pclock::seconds(10)));
  EXPECT_NE(second->startedOn, finisher);
}

TEST_F(FNCLogicManagerTest, AtMost200JobsAndNumbersInOrder) {
  platform::log::Capture log;
  auto gate = job("gate", true);
  manager_.addLogic(gate);
  waitExecuting(*gate);
  std::vector<std::shared_ptr<StandInJob>> jobs;
  // The gate plus 198 jobs make 199, so the200th still finds 199 < 200 and the job after it is
  // refused.
  for (int i = 1; i < 199; ++i) {
    jobs.push_back(job("j"));
    manager_.addLogic(jobs.back());
  }
  EXPECT_EQ(manager_.operationCount(), 199u);
  auto the200th = job("200th");
  manager_.addLogic(the200th);
  EXPECT_EQ(manager_.operationCount(), 200u);
  EXPECT_FALSE(log.contains("[Fennic][Error] Max operation count reached !"));
  auto dropped = job("dropped");
  manager_.addLogic(dropped);
  EXPECT_EQ(manager_.operationCount(), 200u);
  EXPECT_TRUE(log.contains("[Fennic][Error] Max operation count reached !"));
  // A null job returns before the count goes up, and so did the refused one: 200 jobs were added,
  // numbered 0 (the gate) to 199.
  manager_.addLogic(nullptr);
  EXPECT_EQ(manager_.count(), 200u);
  EXPECT_EQ(jobs[0]->logicNumber(), 1u);
  EXPECT_EQ(the200th->logicNumber(), 199u);
  gate->finish();
  ASSERT_TRUE(manager_.waitUntilAllFinished(pclock::seconds(10)));
  EXPECT_TRUE(the200th->isFinished());
  EXPECT_FALSE(dropped->isFinished());
}

TEST_F(FNCLogicManagerTest, CancelledJobsEndWithoutWorkWhenTheirTurnComes) {
  auto gate = job("gate", true);
  auto cancelled = job("cancelled");
  manager_.addLogic(gate);
  waitExecuting(*gate);
  manager_.addLogic(cancelled);
  manager_.addLogic(job("after"));
  // Cancelled while waiting, it keeps its place in the queue and finishes without a record when
  // its turn comes.
  cancelled->cancel();
  gate->cancel();  // running: left alone
  EXPECT_FALSE(gate->isCancelled());
  gate->finish();
  ASSERT_TRUE(manager_.waitUntilAllFinished(pclock::seconds(10)));
  EXPECT_TRUE(cancelled->isFinished());
  EXPECT_EQ(order(), (std::vector<std::string>{"gate", "after"}));
}

TEST_F(FNCLogicManagerTest, EmergencyWaitsAtMostTwoSecondsOfTheClock) {
  auto clock = std::make_shared<pclock::VirtualClock>();
  pclock::ScopedClock scoped(clock);
  // With 0, arming returns before any watchdog is prepared, so the default abort action cannot end
  // the test run.
  manager_.setAbortAfterCrashTimeout(0);
  auto gate = job("gate", true);
  manager_.addLogic(gate);
  waitExecuting(*gate);
  auto waiting = job("waiting");
  manager_.addLogic(waiting);
  auto stuck = job("crash", true);  // never finishes on its own
  std::atomic<bool> returned{false};
  std::thread crashing([&] {
    manager_.executeEmergencyLogic(stuck);
    returned = true;
  });
  // The emergency path reads its begin time before it starts the job's thread, so once the job
  // executes both advances count in full.
  waitExecuting(*stuck);
  EXPECT_TRUE(waiting->isCancelled());
  // Reaches the first deadline at 1 s; the job is still executing, so the loop goes round to the
  // second at 2 s.
  clock->advance(pclock::seconds(1));
  EXPECT_FALSE(returned);  // the second second of the wait
  clock->advance(pclock::seconds(1));
  crashing.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(stuck->isExecuting());  // a running job is left to go on
  EXPECT_FALSE(stuck->isCancelled());
  EXPECT_FALSE(manager_.enableAbortAction());
  stuck->finish();
  gate->finish();
  EXPECT_EQ(order(), (std::vector<std::string>{"gate", "crash"}));
}

TEST_F(FNCLogicManagerTest, EmergencyReturnsAsSoonAsTheJobHasFinished) {
  auto clock = std::make_shared<pclock::VirtualClock>();
  pclock::ScopedClock scoped(clock);  // never advanced: only the job's end can end the wait
  manager_.setAbortAfterCrashTimeout(0);
  auto quick = job("quick");
  // Either the job is finished before the first check or its observer raises the Signal; the
  // frozen clock offers no third way out.
  manager_.executeEmergencyLogic(quick);
  EXPECT_TRUE(quick->isFinished());
  EXPECT_EQ(manager_.count(), 1u);
}

// The abort timer, with a recorded action in place of the end of the process.
class AbortTimerTest : public ::testing::Test {
 protected:
  // The action is replaced before the watchdog is prepared, so the default one, which ends the
  // process, is out of use before anything can be armed.
  void SetUp() override {
    manager_.setAbortAction([this] {
      std::lock_guard g(m_);
      ++aborts_;
    });
    manager_.prepareAbortWatchdog();
  }
  // Polls (without sleeping) until the watchdog's counter reaches n, for at most 10 s.
  static bool reaches(const std::function<uint64_t()>& counter, uint64_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Equality and not at least: a counter that has gone past n fails too.
    return counter() == n;
  }
  // The watchdog raises this counter after it has fixed its deadline, so a test may advance the
  // clock as soon as this returns.
  void waitArmings(uint64_t n) { ASSERT_TRUE(reaches([&] { return manager_.watchdogArmings(); }, n)); }
  // Rounds go up after the action has run, so aborts() is settled once this returns.
  void waitRounds(uint64_t n) { ASSERT_TRUE(reaches([&] { return manager_.watchdogRounds(); }, n)); }
  int aborts() {
    std::lock_guard g(m_);
    return aborts_;
  }
  std::shared_ptr<pclock::VirtualClock> clock_ = std::make_shared<pclock::VirtualClock>();
  // Declared before manager_, so the virtual clock is in place before the manager exists and is
  // removed after the manager's destructor has joined the watchdog.
  pclock::ScopedClock scoped_{clock_};
  FNCLogicManager manager_;
  std::mutex m_;
  int aborts_ = 0;
};

TEST_F(AbortTimerTest, EndsTheProcessAfterTheTimeoutWhileStillEnabled) {
  manager_.setEnableAbortAction(true);
  manager_.abortAfterSendingReportIfNeed();
  waitArmings(1);
  manager_.abortAfterSendingReportIfNeed();  // a second arming joins the wait under way
  // 4.9 s stays short of the 5 s deadline, and the next 0.1 s meets it.
  clock_->advance(pclock::seconds(4.9));
  EXPECT_EQ(aborts(), 0);
  clock_->advance(pclock::seconds(0.1));
  waitRounds(1);
  EXPECT_EQ(aborts(), 1);
  // The second arming is drained after the wait and before the round is counted: two armings, one
  // round, one abort.
  EXPECT_EQ(manager_.watchdogArmings(), 2u);

  // Disabled before the deadline: nothing happens.
  manager_.abortAfterSendingReportIfNeed();
  waitArmings(3);
  manager_.setEnableAbortAction(false);
  clock_->advance(pclock::seconds(5));
  waitRounds(2);
  EXPECT_EQ(aborts(), 1);

  // A timeout of 0 arms nothing.
  manager_.setEnableAbortAction(true);
  manager_.setAbortAfterCrashTimeout(0);
  manager_.abortAfterSendingReportIfNeed();
  clock_->advance(pclock::seconds(60));
  EXPECT_EQ(manager_.watchdogArmings(), 3u);
  EXPECT_EQ(aborts(), 1);
}

// A signal handler receives nothing but the signal number, so the manager reaches it through a
// global.
FNCLogicManager* gArmingManager = nullptr;
void armFromHandler(int) { gArmingManager->abortAfterSendingReportIfNeed(); }

TEST_F(AbortTimerTest, IsArmedFromASignalHandler) {
  gArmingManager = &manager_;
  struct sigaction sa {}, old {};
  sa.sa_handler = armFromHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  raise(SIGUSR2);
  sigaction(SIGUSR2, &old, nullptr);
  waitArmings(1);
  clock_->advance(pclock::seconds(5));
  waitRounds(1);
  EXPECT_EQ(aborts(), 1);
}

// As a SIGABRT handler this would keep abort() from ending the process.
void parkForever(int) {
  for (;;) pause();
}

TEST(AbortTimerDeathTest, EndsWithSigabrtEvenWhenAHandlerWouldCatchIt) {
  // Re-executes the test binary for the child, so it starts without threads carried over from the
  // parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No abort action is set here, so FNCAbortProcess itself runs. If it left the handler in place
  // the child would park and not die by SIGABRT.
  EXPECT_EXIT(
      {
        struct sigaction sa {};
        sa.sa_handler = parkForever;  // a crash handler busy with the crash would park the signal
        sigemptyset(&sa.sa_mask);
        sigaction(SIGABRT, &sa, nullptr);
        auto clock = std::make_shared<pclock::VirtualClock>();
        pclock::ScopedClock scoped(clock);
        FNCLogicManager m;
        m.prepareAbortWatchdog();
        m.abortAfterSendingReportIfNeed();
        while (m.watchdogArmings() < 1) std::this_thread::yield();
        clock->advance(pclock::seconds(5));
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
