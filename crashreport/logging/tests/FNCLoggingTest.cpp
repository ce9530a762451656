// The logging hub: levels, the ring's bounds, record texts, delivery order, the public calls and the
// signal handler's must-log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "crashreport/logging/FNCASLLogger.h"
#include "crashreport/logging/FNCDFTLogger.h"
#include "crashreport/logging/FNCLogger.h"
#include "crashreport/logging/FNCSTDLogger.h"
#include "crashreport/logging/FNCSafeMutableArray.h"
#include "crashreport/logging/FNCSignalSafeLog.h"
#include "crashreport/logging/FennicLog.h"
#include "platform/testing/Pattern.h"
#include "platform/testing/Testing.h"

using namespace fennic;

namespace {

// Records every message it is given, in order.
struct Recorder final : FNCLoggerDelegate {
  // Runs on the recorder's own serial queue while test threads may call snapshot(), hence the
  // mutex.
  void logMessage(const FNCLogMessage& m) override {
    std::lock_guard g(mutex);
    messages.push_back(m.message);
  }
  std::string loggerName() const override { return "test.recorder"; }
  std::vector<std::string> snapshot() {
    std::lock_guard g(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

// The hub as a fresh process would have it, at a threshold.
class Hub : public ::testing::Test {
 protected:
  // The hub outlives each test, so its state is set again here. initLogger(16) drops the loggers
  // left from before and registers the ring, and the recorder comes after it, so a record is in
  // the ring by the time the recorder gets it.
  void SetUp() override {
    FNCLogger::setLogUrgentMode(false);
    FNCLogger::initLogger(16, false);
    recorder_ = std::make_shared<Recorder>();
    FNCLogger::addLogger(recorder_);
  }
  // Puts the threshold back to the hub's starting value of 2 and drops the recorder. The flush
  // waits until the posted removal has run, so nothing of this test is still queued when the next
  // one starts.
  void TearDown() override {
    FNCLogger::setLogUrgentMode(false);
    FNCLogger::initLogger(2, false);
    flush();
  }
  // An empty block on the serial queue runs after the blocks posted before it, registrations and
  // removals included, and after a lingering drain block has ended. FNCLogger::flush() waits for
  // records alone.
  static void flush() { FNCLogger::loggingQueue().sync([] {}); }
  std::vector<std::string> seen() {
    flush();
    return recorder_->snapshot();
  }
  std::shared_ptr<Recorder> recorder_;
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Levels, LoggableTest) {
  struct Case {
    uint64_t threshold;
    bool urgent;
    uint64_t level;
    bool loggable;
  } cases[] = {
      {4, false, 1, true},   {4, false, 2, true},   {4, false, 4, true},  {4, false, 8, false},
      {4, false, 32, true},  {4, true, 1, false},   {4, true, 32, true},  {0, false, 1, false},
      {0, false, 32, true},  {16, false, 16, true}, {16, false, 17, false}, {2, false, 4, false},
      {~0ull, false, 1u << 20, true},
  };
  for (const Case& c : cases) {
    FNCLogger::setLogLevel(c.threshold);
    FNCLogger::setLogUrgentMode(c.urgent);
    EXPECT_EQ(FNCLogger::isLoggable(c.level), c.loggable)
        << "threshold " << c.threshold << " urgent " << c.urgent << " level " << c.level;
  }
  // The threshold and the urgent flag belong to the process, so the starting values are put back
  // for the tests that follow.
  FNCLogger::setLogUrgentMode(false);
  FNCLogger::setLogLevel(2);
}

TEST(Levels, IndexConversion) {
  const uint64_t expected[] = {0, 1, 2, 4, 8, 16, 16, 16, 16, 16};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(FennicLog::convert(i), expected[i]) << i;
  // The largest index checks that the bound is tested before the table is read.
  EXPECT_EQ(FennicLog::convert(~0ull), 16u);
}

TEST(Records, DerivedTexts) {
  // Level 32 has the letter of an error but no full name of its own, and a level between two known
  // ones, such as 3, is unknown instead of being rounded to a neighbour.
  struct Case {
    uint64_t level;
    const char* letter;
    const char* full;
  } cases[] = {{1, "E", "Error"}, {32, "E", "Unknown"}, {2, "W", "Warning"}, {4, "I", "Info"},
               {8, "D", "Debug"}, {16, "V", "Verbose"}, {3, "U", "Unknown"}, {0, "U", "Unknown"}};
  for (const Case& c : cases) {
    FNCLogMessage m("x", c.level, std::nullopt, std::nullopt, 0, std::nullopt);
    EXPECT_EQ(m.logLevelName(), c.letter) << c.level;
    EXPECT_EQ(m.logLevelFullName(), c.full) << c.level;
  }
  // An explicit tag wins over the file. Without one, the file's last path component loses its last
  // extension alone, so Foo.bar.mm gives Foo.bar; with neither, the tag is FNCLog.
  struct TagCase {
    std::optional<std::string> file, tag;
    const char* logTag;
  } tags[] = {{std::nullopt, std::nullopt, "FNCLog"},
              {"/src/app/Foo.bar.mm", std::nullopt, "Foo.bar"},
              {"Makefile", std::nullopt, "Makefile"},
              {"/src/app/Foo.mm", "net", "net"}};
  for (const TagCase& c : tags) EXPECT_EQ(FNCLogMessage("x", 4, c.file, std::nullopt, 1, c.tag).logTag(), c.logTag);
  FNCLogMessage m("x", 4, std::nullopt, std::nullopt, 0, std::nullopt);
  EXPECT_EQ(m.processId, std::to_string(getpid()));
  EXPECT_EQ(m.threadId, std::to_string(gettid()));
}

TEST(Ring, BoundsOfLinesAndCharacters) {
  struct Step {
    size_t count;
    std::string line;
  };
  // Totals leave out the separators: 161 lines of 10 characters make 1610. They count UTF-16
  // units, not bytes: 14999 emoji make 29998, so "zz" reaches 30000 and pushes them out, while
  // 29999 Chinese characters stay although they take 89997 bytes.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t lines;
    size_t total;
    std::string first;  // the oldest kept line
  } cases[] = {
      {"201 lines keep the newest 161", {{201, "0123456789"}}, 161, 1610, "0123456789"},
      {"200 lines stay", {{200, "abc"}}, 200, 600, "abc"},
      {"30000 characters empty the ring and go", {{3, "keep"}, {1, std::string(30000, 'x')}}, 0, 0, ""},
      {"29999 characters push out the rest", {{3, "gone"}, {1, std::string(29999, 'y')}}, 1, 29999,
       std::string(29999, 'y')},
      {"old lines make room", {{2, std::string(15000, 'a')}, {1, std::string(1000, 'b')}}, 2, 16000,
       std::string(15000, 'a')},
      {"characters beyond the basic plane count twice", {{1, repeat("😀", 14999)}, {1, "zz"}}, 1, 2, "zz"},
      {"Chinese characters count once", {{1, repeat("密", 29999)}}, 1, 29999, repeat("密", 29999)},
  };
  for (const Case& c : cases) {
    // A ring of its own for each case, so the counts start at zero and the process-wide ring is
    // left alone.
    FNCDFTLogger ring;
    for (const Step& s : c.steps)
      for (size_t i = 0; i < s.count; ++i) ring.addLog(platform::Value(s.line));
    EXPECT_EQ(ring.lineCount(), c.lines) << c.name;
    EXPECT_EQ(ring.totalLength(), c.total) << c.name;
    // The first line ends at the separator's \x01. With one line or none there is no separator,
    // find gives npos and substr returns the whole text, which is empty for an empty ring.
    EXPECT_EQ(ring.logs().substr(0, ring.logs().find('\x01')), c.first) << c.name;
  }
}

TEST(Ring, TextAndNonTexts) {
  FNCDFTLogger ring;
  // Neither a number nor a null is turned into text; both are dropped without leaving an empty
  // line.
  ring.addLog(platform::Value(int32_t(5)));
  ring.addLog(platform::Value());
  EXPECT_EQ(ring.logs(), "");
  ring.addLog(platform::Value("one"));
  EXPECT_EQ(ring.logs(), "one");
  ring.addLog(platform::Value("two"));
  EXPECT_EQ(ring.logs(), "one\x01\r\ntwo");  // no separator after the last line
  // A line of the newest 161 of 201 numbered lines, and their total.
  FNCDFTLogger numbered;
  size_t sum = 0;
  for (int i = 0; i < 201; ++i) {
    numbered.addLog(platform::Value("line " + std::to_string(i)));
    if (i >= 40) sum += ("line " + std::to_string(i)).size();
  }
  EXPECT_EQ(numbered.lineCount(), 161u);
  EXPECT_EQ(numbered.totalLength(), sum);
  EXPECT_TRUE(numbered.logs().starts_with("line 40\x01\r\n"));
}

TEST(Ring, LineOfARecord) {
  FNCDFTLogger ring;
  // Calls the logger directly, past the hub, so no threshold applies and the line is in the ring
  // on return.
  ring.logMessage(FNCLogMessage("hello 世界", 4, std::nullopt, std::nullopt, 0, std::nullopt));
  ring.logMessage(FNCLogMessage("warned", 2, "/x/Net.cpp", "f", 3, std::nullopt));
  const std::string pid = std::to_string(getpid());
  EXPECT_TRUE(platform::testing::fullMatch(ring.logs(), "^[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} " + pid +
                                                           " - I FNCLog: hello 世界\x01\r\n.* " + pid + " - W Net: warned$"))
      << ring.logs();
}

TEST(OtherLoggers, StandardOutputLine) {
  // A pipe stands in for standard output. The short line fits into its buffer, so the write
  // returns although nobody is reading yet.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FNCSTDLogger logger(fds[1], "");
  FNCLogMessage m("ready", 8, std::nullopt, std::nullopt, 0, "boot");
  logger.logMessage(m);
  close(fds[1]);
  // One byte stays free, so the zeroed buffer remains terminated when it is printed on failure.
  char buf[512] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(platform::testing::fullMatch(std::string(buf, size_t(n)),
                                           "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                           "<UnnamedApp>\\[" + std::to_string(getpid()) + ":" +
                                               m.threadId.substr(0, 8) + "\\] <Debug>: \\[boot\\] ready\n$"))
      << buf;
  // Only builds the line; nothing is written to descriptor 1.
  EXPECT_TRUE(FNCSTDLogger(1, "Aegiron").lineFor(m).find(" Aegiron[") != std::string::npos);
}

TEST(OtherLoggers, SystemLogEntries) {
  // Errors and warnings have a priority of their own and go out bare. Info shares the warning
  // priority, and debug and verbose share notice, so their names are put before the message to
  // tell them apart. Level 32 goes out as a bare notice.
  struct Case {
    uint64_t level;
    int priority;
    const char* message;
  } cases[] = {{1, LOG_ERR, "m"},         {2, LOG_WARNING, "m"},      {4, LOG_WARNING, "<Info> m"},
               {8, LOG_NOTICE, "<Debug> m"}, {16, LOG_NOTICE, "<Verbose> m"}, {32, LOG_NOTICE, "m"}};
  for (const Case& c : cases) {
    auto e = FNCASLLogger::entryFor(FNCLogMessage("m", c.level, std::nullopt, std::nullopt, 0, std::nullopt));
    EXPECT_EQ(e.priority, c.priority) << c.level;
    EXPECT_EQ(e.message, c.message) << c.level;
  }
}

TEST(SafeArray, OperationsIgnoreWhatIsOutOfRange) {
  FNCSafeMutableArray a(4);
  EXPECT_TRUE(a.firstObject().isNull());
  EXPECT_TRUE(a.lastObject().isNull());
  // Removing from an empty array must do nothing.
  a.removeFirstObject();
  a.removeLastObject();
  a.addObject(platform::Value());
  for (const char* s : {"a", "b", "c", "d", "e"}) a.addObject(platform::Value(s));
  a.insertObject(platform::Value("z"), 99);     // clamped to the end
  a.insertObject(platform::Value("y"), 0);
  a.replaceObjectAtIndex(99, platform::Value("q"));
  a.replaceObjectAtIndex(1, platform::Value());
  // The null and both replacements changed nothing, so the array is y a b c d e z.
  EXPECT_EQ(a.count(), 7u);
  EXPECT_EQ(a.indexOfObject(platform::Value("z")), 6u);
  EXPECT_EQ(a.indexOfObject(platform::Value("nope")), FNCSafeMutableArray::kNotFound);
  EXPECT_EQ(a.indexOfObject(platform::Value()), FNCSafeMutableArray::kNotFound);
  a.removeObjectsInRange(5, 100);  // clamped: "e", "z" go
  EXPECT_EQ(a.count(), 5u);
  // An empty range and one that starts past the end leave y a b c d as it is.
  a.removeObjectsInRange(1, 0);
  a.removeObjectsInRange(9, 1);
  a.removeObjectsInRange(1, 2);  // "a", "b" go
  EXPECT_EQ(a.objectAtIndex(0), platform::Value("y"));
  EXPECT_EQ(a.objectAtIndex(1), platform::Value("c"));
  EXPECT_TRUE(a.objectAtIndex(5).isNull());
  a.removeObjectAtIndex(10);
  a.lock();
  a.removeLastObject();  // the lock is recursive
  // After the removal inside the lock, y and c are left.
  a.unlock();
  EXPECT_EQ(a.lastObject(), platform::Value("c"));
  a.removeAllObjects();
  EXPECT_EQ(a.count(), 0u);
}

TEST_F(Hub, PublicCallsFollowTheThreshold) {
  // Threshold 4 lets levels 1, 2 and 4 through, which are the indices 1 to 3.
  FNCLogger::setLogLevel(4);
  FennicLog::log("info %@", 1);
  FennicLog::level(4, "debug %d", 2);       // index 4 is debug (8): filtered
  FennicLog::level(9, "verbose %d", 3);     // index 9 is verbose (16): filtered
  FennicLog::levelTag(1, "tag", "error %s", "e");
  // The text is handed over as it is, so its %@ must come out unchanged.
  FennicLog::levelLogs(2, "warn %@ not a format");
  // Index 0 returns before anything is formatted, and a missing text is dropped by the hub itself.
  FNCLog(0, "index zero %d", 1);
  FNCLog(3, "c entry %d/%s", 7, "x");
  FNCLogger::log(std::nullopt, 1);
  FNCLogger::log("always", 32);
  FNCLogger::setLogUrgentMode(true);
  FNCLogger::log("urgent error", 1);
  FNCLogger::log("urgent always", 32);
  FNCLogger::setLogUrgentMode(false);
  EXPECT_EQ(seen(), (std::vector<std::string>{"info 1", "error e", "warn %@ not a format", "c entry 7/x", "always",
                                              "urgent always"}));
  EXPECT_TRUE(FNCLogger::isLogUserActivied());
  ASSERT_TRUE(FNCLogger::logs().has_value());
  // Searches instead of comparing the whole text, because the ring belongs to the process and may
  // still hold lines of earlier tests.
  EXPECT_NE(FNCLogger::logs()->find("E tag: error e"), std::string::npos);
}

TEST_F(Hub, ThresholdZeroKeepsNoLogger) {
  // Removes the recorder from SetUp as well, and returns before any logger is added, so the print
  // flag has no effect.
  FNCLogger::initLogger(0, true);
  FennicLog::log("nothing %@", "formatted");
  FNCLogger::log("always but nowhere", 32);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(FNCLogger::logLevel(), 0u);
  // The filtered log() call still marked the public log as used, which is also why logs() has a
  // value in the next check.
  EXPECT_TRUE(FNCLogger::isLogUserActivied());
  EXPECT_EQ(FNCLogger::logs()->find("always but nowhere"), std::string::npos);
}

TEST_F(Hub, RecordsArriveInPostingOrderFromEveryThread) {
  // 1600 records exceed the 1000 that may wait, so producers may have to block for room on the
  // way.
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) FNCLogger::log(std::to_string(t) + ":" + std::to_string(i), 4);
    });
  for (auto& th : threads) th.join();
  auto all = seen();
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // The order between threads is open, but a thread's own records must arrive as 0, 1, 2 and so
  // on. next holds the number expected from each thread, which also shows up a lost or doubled
  // record.
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : all) {
    int t = std::stoi(m.substr(0, m.find(':')));
    EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[size_t(t)]++) << m;
  }
  // The removal is queued behind the records logged so far, so the count stays at 1600.
  FNCLogger::removeLogger(recorder_);
  FNCLogger::log("after removal", 4);
  EXPECT_EQ(seen().size(), size_t(kThreads * kEach));
}

// Threads log at once and each one's flush returns with its own records delivered in order, the
// hub's drain block left looking for more; a logger added or removed then sees exactly the records
// after (before) the call; the ring still ends with the last record once the crash module's urgent
// mode is on, and slots reused for a long message and then short ones keep each text.
TEST_F(Hub, FlushesAndRegistrationsBesideTheDrainBlock) {
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<int> incomplete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string prefix = std::to_string(t) + ":";
      for (int i = 0; i < kEach; ++i) FennicLog::levelLogs(3, prefix + std::to_string(i));
      // The hub moves its head after the loggers' synchronous calls have returned, so once flush()
      // is back the recorder already holds this thread's records.
      FNCLogger::flush();
      int next = 0;
      // Skips the other threads' records and steps on at the next expected number; next reaches
      // 300 only if none is missing or out of order.
      for (const std::string& m : recorder_->snapshot())
        if (m.starts_with(prefix) && m == prefix + std::to_string(next)) ++next;
      if (next != kEach) incomplete.fetch_add(1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(incomplete.load(), 0);
  // Safe to compare from here because the threads' records were flushed: the hub tests the level
  // again at delivery, and urgent mode would drop level 4 records still waiting.
  FNCLogger::setLogUrgentMode(true);
  FNCLogger::log("dropped in urgent mode", 4);
  FNCLogger::flush();
  ASSERT_TRUE(FNCLogger::logs());
  EXPECT_TRUE(FNCLogger::logs()->ends_with(recorder_->snapshot().back()));
  EXPECT_EQ(FNCLogger::logs()->find("dropped in urgent mode"), std::string::npos);
  FNCLogger::setLogUrgentMode(false);

  auto late = std::make_shared<Recorder>();
  FNCLogger::log("before", 4);
  FNCLogger::flush();
  FNCLogger::addLogger(late);
  FNCLogger::log("while", 4);
  FNCLogger::flush();
  FNCLogger::removeLogger(late);
  FNCLogger::log("after", 4);
  // 10000 bytes are more than the 4096 a slot keeps, so this slot gives its room back after
  // delivery.
  const std::string longText = repeat("long ", 2000);
  FNCLogger::log(longText, 4);
  // 1100 records go once round the ring of 1024 slots, so "short 1023" lands in the slot that held
  // the long text.
  for (int i = 0; i < 1100; ++i) FNCLogger::log("short " + std::to_string(i), 4);
  auto all = seen();
  EXPECT_EQ(late->snapshot(), std::vector<std::string>{"while"});
  // The 1104 are before, while, after, the long text and 1100 short ones, which puts the long text
  // at offset 3. The record from urgent mode is not among them.
  ASSERT_EQ(all.size(), size_t(kThreads * kEach + 1104));
  EXPECT_EQ(all[size_t(kThreads * kEach) + 3], longText);
  EXPECT_EQ(all.back(), "short 1099");
}

namespace {
std::atomic<int> gSignalsHandled{0};
// Runs in signal context, so it does no more than the lock-free line writer and an atomic
// increment.
void mustLogHandler(int) {
  FNCSignalSafeLog("Fatal signal(10) raised.");
  gSignalsHandled.fetch_add(1);
}

// Holds the hub's queue inside logMessage until released.
struct Gate final : FNCLoggerDelegate {
  // Blocking here holds up the hub's drain block too, since it hands records over synchronously.
  // One condition variable serves both directions: entered tells the test that the queue is stuck,
  // open lets this call go on. Once open is set, later records pass straight through.
  void logMessage(const FNCLogMessage&) override {
    std::unique_lock l(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  std::string loggerName() const override { return "test.gate"; }
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, open = false;
};
}  // namespace

// With the hub's queue stuck and every one of its 1000 slots taken, a handler's must-log line is
// still written at once.
TEST_F(Hub, SignalHandlerLineBypassesAStuckHub) {
  auto gate = std::make_shared<Gate>();
  FNCLogger::addLogger(gate);
  // Exactly 1000, because the head cannot move past a batch that is stuck in the gate: a 1001st
  // call would block this thread before it could open the gate.
  for (int i = 0; i < 1000; ++i) FNCLogger::log("filler", 4);
  {
    std::unique_lock l(gate->mutex);
    gate->cv.wait(l, [&] { return gate->entered; });
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The line writer uses descriptor 2, so the pipe takes its place for a while and the real one is
  // kept for restoring.
  int savedErr = dup(2);
  dup2(fds[1], 2);
  struct sigaction sa {};
  sa.sa_handler = mustLogHandler;
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  // raise() returns after the handler has run on this thread, so its line is in the pipe by then.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  // The text has 5 + 400 * 3 = 1205 bytes, and the buffer leaves 1024 - 9 - 1 = 1014. Byte 1014 is
  // inside a character, so the cut backs up to 1013, which is 336 whole characters, and the line
  // is 1023 bytes long.
  FNCSignalSafeLog(("long " + repeat("密", 400)).c_str());  // cut at a character boundary
  // Restoring descriptor 2 and closing fds[1] drops both write ends of the pipe; with one still
  // open, the read loop below would never see the end.
  dup2(savedErr, 2);
  close(savedErr);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  EXPECT_EQ(gSignalsHandled.load(), 1);
  ASSERT_TRUE(out.starts_with("[Fennic] Fatal signal(10) raised.\n[Fennic] long ")) << out;
  std::string second = out.substr(out.find('\n') + 1);
  EXPECT_LE(second.size(), 1024u);
  EXPECT_TRUE(second.ends_with("密\n")) << second.size();
  {
    // Changed under the mutex, so a logMessage between testing open and going to sleep cannot miss
    // the notification.
    std::lock_guard l(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(seen().size(), 1000u);
}

// A burst is handed over in batches: a logger added or removed in the middle of it sees exactly the
// records logged after (before) the call, and a stuck logger holds at most 1000 records waiting.
TEST_F(Hub, BatchesKeepTheOrderOfRecordsAndRegistrations) {
  auto late = std::make_shared<Recorder>();
  for (int i = 0; i < 300; ++i) FNCLogger::log("a" + std::to_string(i), 4);
  // Registration seals the open drain block at the current tail and is posted behind it. The b
  // records go to a block posted after the registration, so late starts at b0 however far delivery
  // has got.
  FNCLogger::addLogger(late);
  for (int i = 0; i < 300; ++i) FNCLogger::log("b" + std::to_string(i), 4);
  FNCLogger::removeLogger(late);
  FNCLogger::log("c", 4);
  auto all = seen();
  ASSERT_EQ(all.size(), 601u);
  EXPECT_EQ(all.front(), "a0");
  EXPECT_EQ(all.back(), "c");
  auto lateSeen = late->snapshot();
  ASSERT_EQ(lateSeen.size(), 300u);
  EXPECT_EQ(lateSeen.front(), "b0");
  EXPECT_EQ(lateSeen.back(), "b299");
}

TEST_F(Hub, AStuckLoggerHoldsAtMostAThousandRecords) {
  auto gate = std::make_shared<Gate>();
  FNCLogger::addLogger(gate);
  FNCLogger::log("first", 4);
  {
    // Waits until the first record is stuck in the gate, so the head stands still before the
    // producer starts.
    std::unique_lock l(gate->mutex);
    gate->cv.wait(l, [&] { return gate->entered; });
  }
  std::atomic<int> posted{0};
  std::atomic<pid_t> producerTid{0};
  std::thread producer([&] {
    producerTid = gettid();
    for (int i = 0; i < 1100; ++i) {
      FNCLogger::log("r" + std::to_string(i), 4);
      ++posted;
    }
  });
  // The producer stops at the bound, well before its last record: it sleeps in a wait there.
  EXPECT_TRUE(platform::testing::eventually(
      [&] { return posted.load() >= 990 && platform::testing::threadState(producerTid.load()) == 'S'; }))
      << "the producer did not stop: " << posted.load();
  // The stuck first record still counts as waiting, so 999 more fit and the producer blocks in its
  // 1000th call.
  EXPECT_LE(posted.load(), 1000);
  EXPECT_GE(posted.load(), 990);
  {
    std::lock_guard g(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The producer can finish only once the gate is open and its waiting records are delivered, so
  // the join comes after the notification.
  producer.join();
  FNCLogger::removeLogger(gate);
  // The first record and the producer's 1100: blocking at the bound delays records but loses none.
  EXPECT_EQ(seen().size(), 1101u);
}

// A record names its thread as the thread was called at its first record.
TEST(Records, TheThreadsNameIsTheOneOfItsFirstRecord) {
  std::string first, later;
  // A new thread has made no record yet, so the name set inside it is the one in force at its
  // first. The join lets the strings be read afterwards without a lock.
  std::thread([&] {
    pthread_setname_np(pthread_self(), "fnc-first");
    first = FNCLogMessage("x", 4, std::nullopt, std::nullopt, 0, std::nullopt).threadName;
    pthread_setname_np(pthread_self(), "fnc-later");
    later = FNCLogMessage("x", 4, std::nullopt, std::nullopt, 0, std::nullopt).threadName;
  }).join();
  EXPECT_EQ(first, "fnc-first");
  EXPECT_EQ(later, "fnc-first");
}
