// The antivirus page's logic without a display: triggers, the throttle, the progress model on the
// virtual clock, result texts, the summary rules, the threat list and cleaning, the badge and the
// protected days.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "App/AntiVirus/Session/AGAntiVirusTexts.h"
#include "App/AntiVirus/Session/AGMessageThrottle.h"
#include "App/AntiVirus/Session/ScanSession.h"
#include "App/Testing/LogWaiter.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "frameworks/AGCommon/Client/AGAppRunningParams.h"
#include "frameworks/AGCommon/AGScanCriticalError.h"
#include "frameworks/AGCommon/AGScanFolderMessage.h"
#include "frameworks/AGCommon/AGScanningFileMessage.h"
#include "platform/clock/Clock.h"
#include "platform/root/Root.h"
#include "platform/testing/TempFolder.h"

using platform::Value;
using platform::clock::seconds;

namespace {

struct Sent {
  uint64_t id;
  Value payload;
};

// Keeps what the session hands to its delegate, in order of arrival. The session holds a pointer
// to this object, so a test starts afresh by assigning rec = Recorder(): the contents are replaced
// while the address stays valid.
class Recorder : public ScanSessionDelegate {
 public:
  void sendToDaemon(const Value& payload, uint64_t id) override { sent.push_back({id, payload}); }
  void sendScanLog(const std::shared_ptr<const AGVirusScanLogMessage>& log) override { logs.push_back(log); }
  void reportButtonClick(int64_t id) override { reports.push_back(id); }
  void bringWindowToTop() override { ++broughtToTop; }
  void switchTab() override { ++switched; }
  void activateApplication() override { ++activations; }
  void storeLastScanVirusTime(double t) override { lastScanTimes.push_back(t); }
  // The flags add up until a test clears them, so a test that asks what one message changed sets
  // changes to 0 just before it.
  void sessionDidChange(unsigned c) override { changes |= c; }

  // The copies keep the order of sending, so [0] is the first message with that id and back() the
  // latest.
  std::vector<Sent> withId(uint64_t id) const {
    std::vector<Sent> out;
    for (auto& s : sent)
      if (s.id == id) out.push_back(s);
    return out;
  }

  std::vector<Sent> sent;
  std::vector<std::shared_ptr<const AGVirusScanLogMessage>> logs;
  std::vector<int64_t> reports;
  int broughtToTop = 0, switched = 0, activations = 0;
  std::vector<double> lastScanTimes;
  unsigned changes = 0;
};

std::shared_ptr<AGFoundVirusMessage> threat(const std::string& path, const std::string& name = "Eicar-Signature") {
  auto m = std::make_shared<AGFoundVirusMessage>();
  m->virusFilePath = path;
  auto info = std::make_shared<VirusInfo>();
  info->virusName = name;
  m->virusInfo = info;
  return m;
}

Value scanning(const std::string& path, float progress) {
  auto m = std::make_shared<AGScanningFileMessage>();
  m->scanningFilePath = path;
  m->progressValue = progress;
  return Value(m);
}

// The folders are numbered from 0 in list order, so the number in a path is also the row's
// position. In these tests status 2 marks the row being scanned and 3 a row that is done.
Value folders(std::vector<int64_t> statuses) {
  auto m = std::make_shared<AGScanFolderMessage>();
  int i = 0;
  for (int64_t s : statuses) {
    auto f = std::make_shared<AGScanFolder>();
    f->path = "/Users/demo/folder" + std::to_string(i++);
    f->status = s;
    m->folderData.push_back(f);
  }
  return Value(m);
}

// The end of a scan arrives under one id with either payload: the plain task when the scan
// completed, or this object when it did not. The session tells them apart by the payload's class,
// so a test picks the outcome by what it sends with kAGMsgScanTaskFinished.
Value critical(int64_t code) {
  auto e = std::make_shared<AGScanCriticalError>();
  e->scanTask = std::make_shared<AGTrojanScanTask>();
  e->criticalError = platform::Error::withDescription("AGScanTaskErrorDomain", code, "failed");
  return Value(e);
}

// Runs a session against a virtual clock, so minutes of creeping take no real time and each tick
// happens when a test asks for it. Calls into the session go through its serial queue and are
// waited for, which is why the tests can read its state directly afterwards.
class ScanSessionTest : public ::testing::Test {
 public:
  // The virtual clock is put in place by the initializer, before the body creates the session, so
  // the session's timers and times run on it from the start.
  ScanSessionTest() : scoped(clock) {
    queue.sync([&] { session = std::make_unique<ScanSession>(&rec, queue); });
  }
  // The session is destroyed on its own queue, while the recorder, the queue and the clock it uses
  // still exist.
  ~ScanSessionTest() override {
    queue.sync([&] { session.reset(); });
  }
  // Runs on the session's queue.
  void run(const std::function<void(ScanSession&)>& fn) {
    queue.sync([&] { fn(*session); });
  }
  void message(uint64_t id, const Value& data) {
    run([&](ScanSession& s) { s.didReceiveMessage(id, data); });
  }
  // Moves the clock on and lets the ticks due run.
  void advance(double s) {
    // Moving the clock makes the timers due, and their work runs on the queue. The empty block
    // after it waits its turn behind that work; without it a test could read the state before the
    // ticks had run.
    clock->advance(seconds(s));
    queue.sync([] {});
  }
  // Advances one fill tick at a time until the fill ended (at most limit ticks); the ticks taken.
  int fillUntilDone(int limit = 40) {
    // The loop ends when the session itself drops the Fill timer, so the number returned is the
    // length of the fill. The limit keeps a fill that does not end from hanging the test: it then
    // returns 40 instead of the expected 20.
    int ticks = 0;
    while (session->timerKind() == ScanSession::TimerKind::Fill && ticks < limit) {
      advance(ScanSession::kFillSeconds);
      ++ticks;
    }
    return ticks;
  }
  void startQuickScan() {
    run([](ScanSession& s) { s.quickScanButtonOnClick(); });
  }

  // The order of these members matters: scoped is initialised from clock, and destruction runs
  // backwards, so the virtual clock stays in place until the queue and the recorder are gone.
  std::shared_ptr<platform::clock::VirtualClock> clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped;
  platform::dispatch::Queue queue = platform::dispatch::Queue::serial("scan-session-test");
  Recorder rec;
  std::unique_ptr<ScanSession> session;
};

}  // namespace

// The times are passed in, so no clock is involved. Id 155 is accepted at 0 ms and dropped at 100
// and 199. Had the drop at 199 moved the reference, the message at 200 would come 1 ms after it
// and be dropped too; it is accepted because it is 200 ms after the last accepted one.
TEST(MessageThrottle, EachIdKeepsItsOwnReferenceAndOnlyAcceptedMessagesMoveIt) {
  AGMessageThrottle throttle(seconds(0.2));
  auto t0 = platform::clock::TimePoint{} + std::chrono::hours(1);
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Case {
    uint64_t id;
    int ms;
    bool accepted;
  } cases[] = {
      {155, 0, true},     // the first of an id
      {155, 100, false},  // 0.1 s after: dropped
      {165, 100, true},   // another id is not affected by 155's reference
      {155, 199, false},  // still under 0.2 s after the last accepted one
      {155, 200, true},   // 0.2 s: accepted, the new reference
      {155, 300, false},  // 0.1 s after the new reference (a dropped one did not move it)
      {165, 250, false},
      {165, 300, true},
      {152, 300, true},
  };
  for (auto& c : cases) EXPECT_EQ(throttle.accept(c.id, at(c.ms)), c.accepted) << c.id << " at " << c.ms;
}

// The bar starts at 0.04 and gains 0.04 a tick, so tick n stands at 0.04 + 0.04 * n. The 21st
// gives 0.88 with the timer still running; the 22nd gives 0.92 and ends the creep, leaving the
// rest of the bar for the real end of the scan.
TEST_F(ScanSessionTest, TheBarCreepsToPoint92InFortyFourMinutesAndStays) {
  startQuickScan();
  EXPECT_FLOAT_EQ(session->scanProgress(), 0.04f);
  EXPECT_EQ(session->timerKind(), ScanSession::TimerKind::Creep);
  for (int tick = 1; tick <= 21; ++tick) {
    advance(ScanSession::kCreepSeconds);
    EXPECT_NEAR(session->scanProgress(), 0.04 + 0.04 * tick, 1e-5) << tick;
  }
  EXPECT_EQ(session->timerKind(), ScanSession::TimerKind::Creep);
  advance(ScanSession::kCreepSeconds);  // the 22nd tick, 44 minutes after the start
  EXPECT_NEAR(session->scanProgress(), 0.92, 1e-5);
  EXPECT_EQ(session->timerKind(), ScanSession::TimerKind::None);
  // Another hour would be thirty more ticks if the timer still ran.
  advance(3600);
  EXPECT_NEAR(session->scanProgress(), 0.92, 1e-5);
  EXPECT_EQ(session->contentView(), AGContentView::Scan) << "a daemon that never answers leaves the scan view";
}

// Two separate rules meet here: a value above 0 stops the creep even when it is below the bar, and
// the bar takes the larger of the two. So 0.05 against a bar at 0.08 ends the timer without moving
// anything, and 0.3 after 0.5 changes the path alone.
TEST_F(ScanSessionTest, ProgressMessagesStopTheCreepOnlyWithAValueAndNeverMoveTheBarBack) {
  startQuickScan();
  advance(ScanSession::kCreepSeconds);  // 0.08
  struct Step {
    std::string path;
    float value;
    float bar;
    ScanSession::TimerKind timer;
    std::string shown;
  } steps[] = {
      {"/Users/demo/a", 0.0f, 0.08f, ScanSession::TimerKind::Creep, "/Users/demo/a"},  // 0 keeps the creep
      {"/Users/demo/b", 0.05f, 0.08f, ScanSession::TimerKind::None, "/Users/demo/b"},  // lower: stops, no move
      {"/Users/demo/c", 0.5f, 0.5f, ScanSession::TimerKind::None, "/Users/demo/c"},
      {"/Users/demo/d", 0.3f, 0.5f, ScanSession::TimerKind::None, "/Users/demo/d"},    // never back
      {"", 0.9f, 0.5f, ScanSession::TimerKind::None, "/Users/demo/d"},                 // no path: nothing else
  };
  for (auto& s : steps) {
    advance(ScanSession::kThrottleSeconds);  // past the throttle
    message(kAGMsgScanningFile, scanning(s.path, s.value));
    EXPECT_NEAR(session->scanProgress(), s.bar, 1e-6) << s.path;
    EXPECT_EQ(session->timerKind(), s.timer) << s.path;
    EXPECT_EQ(session->filePathText(), s.shown);
    EXPECT_TRUE(session->filePathVisible());
    EXPECT_TRUE(session->progressVisible());
  }
  // Three more creep periods would have added 0.12 if the timer had been started again.
  advance(ScanSession::kCreepSeconds * 3);
  EXPECT_NEAR(session->scanProgress(), 0.5, 1e-6) << "the creep stopped for good";
  // Two messages 0.1 s apart: the second is dropped; a folder list in between is not affected.
  advance(1);
  message(kAGMsgScanningFile, scanning("/Users/demo/e", 0.6f));
  advance(0.05);
  message(kAGMsgScanFolders, folders({2, 1}));
  advance(0.05);
  // This comes 0.1 s after the message for e, inside the 0.2 s window, so it is dropped whole:
  // neither the path f nor the value 0.7 appears. The folder list between them was accepted
  // because each message id has its own window.
  message(kAGMsgScanningFile, scanning("/Users/demo/f", 0.7f));
  EXPECT_EQ(session->filePathText(), "/Users/demo/e");
  EXPECT_NEAR(session->scanProgress(), 0.6, 1e-6);
  EXPECT_EQ(session->scanFolderData().size(), 2u);
}

// Follows one scan through the messages in the order the daemon sends them: accepted, enumeration
// started, finished. Each moves the title or the view one step, and the result appears when the
// fill has ended, not when the finish message arrives.
TEST_F(ScanSessionTest, AnEmptyScanFillsInTwentyTicksAndEndsWithTheNoResultView) {
  startQuickScan();
  ASSERT_EQ(rec.withId(kAGMsgScanTask).size(), 1u);
  auto task = rec.withId(kAGMsgScanTask)[0].payload.objectAs<AGTrojanScanTask>();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->scanType, 0);
  EXPECT_EQ(rec.reports, std::vector<int64_t>{1009});
  message(kAGMsgScanTaskAccepted, Value(task));
  EXPECT_EQ(session->scanningTitle(), "正在初始化引擎...");
  EXPECT_EQ(session->filePathText(), "初始化中,请稍后...");
  message(kAGMsgScanEnumStarted, Value(kAGEmptyMessage));
  EXPECT_EQ(session->scanningTitle(), "正在闪电杀毒");
  // These 3 seconds are the cost the summary reports, since nothing else moves the clock before
  // the finish message.
  advance(3);
  message(kAGMsgScanTaskFinished, Value(task));
  EXPECT_EQ(rec.lastScanTimes.size(), 1u) << "stored at once, before the fill";
  EXPECT_EQ(session->contentView(), AGContentView::Scan);
  // The bar still stands at 0.04 when the scan finishes, because 3 seconds are too short for a
  // creep tick.
  EXPECT_EQ(fillUntilDone(), 20);
  EXPECT_FLOAT_EQ(session->scanProgress(), 1.0f);
  EXPECT_EQ(session->contentView(), AGContentView::ScanNoResult);
  EXPECT_EQ(session->scanNoResultText(), "扫描完成，未发现恶意文件");
  EXPECT_FALSE(session->isScanning());
  ASSERT_EQ(rec.logs.size(), 1u);
  EXPECT_FALSE(rec.logs[0]->isCancled);
  EXPECT_EQ(rec.logs[0]->scanType, 0);
  EXPECT_NEAR(rec.logs[0]->scanCostSeconds, 3.0, 0.01);
  EXPECT_TRUE(rec.logs[0]->virusData.empty());
  // The three counters are added so that one expectation checks them against zero; the summary of
  // an empty scan carries no counts.
  EXPECT_EQ(rec.logs[0]->scanFileNum + rec.logs[0]->foundVirusNum + rec.logs[0]->handleVirusSucNum, 0u);
}

// Covers the four ends made by two questions: was the scan cancelled, and was anything found. The
// second alone picks the view, while both shape the text. A cancel goes straight to its result,
// whereas a finish has to fill the bar first.
TEST_F(ScanSessionTest, ResultTextsForEachEnd) {
  struct Case {
    bool cancel;
    int threats;
    AGContentView view;
    std::string text;
  } cases[] = {
      {false, 0, AGContentView::ScanNoResult, "扫描完成，未发现恶意文件"},
      {false, 3, AGContentView::ScanResult, "扫描完成，发现3个恶意文件"},
      {true, 0, AGContentView::ScanNoResult, "扫描过程被取消，暂未发现恶意文件"},
      {true, 2, AGContentView::ScanResult, "扫描被取消，发现2个恶意文件"},
  };
  for (auto& c : cases) {
    run([](ScanSession& s) { s.completeButtonOnClick(); });  // back to the main view
    startQuickScan();
    // The clock does not move between these messages and yet all of them count, so found threats
    // are not throttled as progress messages are. Dropping one would lose a threat from the
    // result.
    for (int i = 0; i < c.threats; ++i) message(kAGMsgFoundVirus, Value(threat("/Users/demo/t" + std::to_string(i))));
    if (c.cancel) {
      run([](ScanSession& s) { s.scanCancelButtonOnClick(); });
      EXPECT_EQ(session->timerKind(), ScanSession::TimerKind::None) << "no fill after a cancel";
    } else {
      message(kAGMsgScanTaskFinished, Value(std::make_shared<AGTrojanScanTask>()));
      fillUntilDone();
    }
    EXPECT_EQ(session->contentView(), c.view) << c.text;
    // The text is in a different place for each view: the result title when there are threats, the
    // no-result text when there are none.
    EXPECT_EQ(c.threats ? session->scanResultTitle() : session->scanNoResultText(), c.text);
    EXPECT_EQ(session->selectFileCount(), c.threats) << "every threat starts selected";
    EXPECT_FALSE(session->isScanning());
  }
  // Only the finished scans stored the time.
  EXPECT_EQ(rec.lastScanTimes.size(), 2u);
  // The cancelled scans each told the daemon to stop, while the two that finished sent no cancel.
  EXPECT_EQ(rec.withId(kAGMsgCancelScanTask).size(), 2u);
}

// A scan with threats does not send its summary when it ends but when the user decides about the
// result, by going back or by cleaning. A scan without threats has nothing to decide and sends it
// at the end of the fill. Leaving the result in another way, as in the last two cases, sends none.
TEST_F(ScanSessionTest, TheSummaryIsSentOncePerScanAtTheFirstOfItsEnds) {
  using Path = std::function<void(ScanSessionTest&)>;
  // Returns the path as a function. The inner lambda copies threats because it is called after
  // finishWith has returned.
  auto finishWith = [](int threats) {
    return [threats](ScanSessionTest& t) {
      for (int i = 0; i < threats; ++i) t.message(kAGMsgFoundVirus, Value(threat("/Users/demo/v" + std::to_string(i))));
      t.message(kAGMsgScanTaskFinished, Value(std::make_shared<AGTrojanScanTask>()));
      t.fillUntilDone();
    };
  };
  struct Case {
    const char* name;
    Path path;
    size_t summaries;
    bool cancelled;
    size_t virusData;
  } cases[] = {
      {"no threats", finishWith(0), 1, false, 0},
      {"threats, not now",
       [&](ScanSessionTest& t) {
         finishWith(2)(t);
         t.run([](ScanSession& s) { s.backButtonOnClick(); });
       },
       1, false, 2},
      {"cancelled with two threats, then not now",
       [](ScanSessionTest& t) {
         t.message(kAGMsgFoundVirus, Value(threat("/Users/demo/a")));
         t.message(kAGMsgFoundVirus, Value(threat("/Users/demo/b")));
         t.run([](ScanSession& s) { s.scanCancelButtonOnClick(); });
         EXPECT_TRUE(t.rec.logs.empty()) << "not before the user leaves the result";
         t.run([](ScanSession& s) { s.backButtonOnClick(); });
       },
       1, true, 2},
      {"cleaned, a second 162 sends nothing more",
       [&](ScanSessionTest& t) {
         finishWith(1)(t);
         t.run([](ScanSession& s) { s.cleanButtonOnClick(); });
         // The first finish message sends the summary. The second must not, or the history would
         // hold the same scan twice.
         t.message(kAGMsgCleanFinished, Value(kAGEmptyMessage));
         t.message(kAGMsgCleanFinished, Value(kAGEmptyMessage));
       },
       1, false, 1},
      {"result left by a forwarded scan",
       [&](ScanSessionTest& t) {
         finishWith(1)(t);
         // A scan asked for from outside replaces the result on screen, and the earlier scan's
         // threats go unreported in the summary log.
         t.message(kAGMsgFastScan, Value(kAGEmptyMessage));
       },
       0, false, 0},
      {"complete after the cleaning result",
       [&](ScanSessionTest& t) {
         finishWith(1)(t);
         t.run([](ScanSession& s) { s.completeButtonOnClick(); });
       },
       0, false, 0},
  };
  for (auto& c : cases) {
    // Brings the session back to the main view whatever the last case left on screen. The logs are
    // cleared after this, so only what the case itself sends is counted.
    run([](ScanSession& s) { s.completeButtonOnClick(); });
    rec.logs.clear();
    startQuickScan();
    c.path(*this);
    // An ASSERT, because the lines below index logs[0] and would read past the end if a summary
    // were missing.
    ASSERT_EQ(rec.logs.size(), c.summaries) << c.name;
    if (c.summaries) {
      EXPECT_EQ(rec.logs[0]->isCancled, c.cancelled) << c.name;
      EXPECT_EQ(rec.logs[0]->virusData.size(), c.virusData) << c.name;
    }
  }
}

// The first scan is a quick one. The six triggers after it ask for quick, full and chosen scans,
// and none of them may replace the running task or send a second one.
TEST_F(ScanSessionTest, ARunningScanOnlyBringsTheWindowForward) {
  startQuickScan();
  std::vector<std::function<void()>> triggers = {
      [&] { run([](ScanSession& s) { s.quickScanButtonOnClick(); }); },
      [&] { run([](ScanSession& s) { s.fullScanButtonOnClick(); }); },
      [&] { message(kAGMsgFastScan, Value(kAGEmptyMessage)); },
      [&] { message(kAGMsgFullScan, Value(kAGEmptyMessage)); },
      [&] { run([](ScanSession& s) { s.startLaunchScanIfNeeded(std::string(kAGMainAppRuningFullScan)); }); },
      [&] { run([](ScanSession& s) { s.filePickerDidFinish(std::vector<std::string>{"/Users/demo"}); }); },
  };
  for (auto& t : triggers) t();
  EXPECT_EQ(rec.withId(kAGMsgScanTask).size(), 1u);
  // Seven is the scan that started plus the six refused triggers: starting a scan and refusing one
  // both bring the window forward and switch the tab.
  EXPECT_EQ(rec.broughtToTop, 7);
  EXPECT_EQ(rec.switched, 7);
  // The application is activated by the two requests that arrive as messages, not by the buttons,
  // the launch word or the file picker, which leave the count alone.
  EXPECT_EQ(rec.activations, 2);
  EXPECT_EQ(session->scanTask()->scanType, 0);
}

// The same scan types can be reached in several ways, and the table records what differs: the
// buttons report a click id, launch words write a log line, and forwarded messages activate the
// application. A new trigger needs a row that states all three.
TEST_F(ScanSessionTest, TriggersStartTheirScanType) {
  struct Case {
    std::function<void(ScanSessionTest&)> trigger;
    int64_t type;
    std::vector<int64_t> reports;
    int activations;
    const char* log;
  } cases[] = {
      {[](ScanSessionTest& t) { t.run([](ScanSession& s) { s.quickScanButtonOnClick(); }); }, 0, {1009}, 0, nullptr},
      {[](ScanSessionTest& t) { t.run([](ScanSession& s) { s.fullScanButtonOnClick(); }); }, 1, {1010}, 0, nullptr},
      {[](ScanSessionTest& t) {
         // Choosing a location takes two steps. The button reports the click 1011, and the scan
         // starts when the picker returns paths. With two paths chosen, the expected log line
         // names the second one.
         t.run([](ScanSession& s) {
           s.specifyLocationButtonOnClick();
           s.filePickerDidFinish(std::vector<std::string>{"/Users/demo/x", "/Users/demo/y.txt"});
         });
       },
       2, {1011}, 0, "selected path is = /Users/demo/y.txt"},
      {[](ScanSessionTest& t) { t.run([](ScanSession& s) { s.startLaunchScanIfNeeded(std::string(kAGMainAppRuningFastScan)); }); },
       0, {}, 0, "AGMainAppRuningFastScan"},
      {[](ScanSessionTest& t) { t.run([](ScanSession& s) { s.startLaunchScanIfNeeded(std::string(kAGMainAppRuningFullScan)); }); },
       1, {}, 0, "AGMainAppRuningFullScan"},
      {[](ScanSessionTest& t) { t.message(kAGMsgFastScan, Value(kAGEmptyMessage)); }, 0, {}, 1, nullptr},
      {[](ScanSessionTest& t) { t.message(kAGMsgFullScan, Value(kAGEmptyMessage)); }, 1, {}, 1, nullptr},
  };
  for (auto& c : cases) {
    run([](ScanSession& s) { s.completeButtonOnClick(); });
    // The recorder is replaced after the return to the main view, so whatever that step sent does
    // not count for the case.
    rec = Recorder();
    // Created before the trigger, so that it is there when the trigger writes its log line.
    LogWaiter log;
    c.trigger(*this);
    auto scans = rec.withId(kAGMsgScanTask);
    ASSERT_EQ(scans.size(), 1u) << c.type;
    EXPECT_EQ(scans[0].payload.objectAs<AGTrojanScanTask>()->scanType, c.type);
    EXPECT_EQ(rec.reports, c.reports);
    EXPECT_EQ(rec.activations, c.activations);
    if (c.log) { EXPECT_EQ(log.count(c.log), 1u) << c.log; }
    EXPECT_EQ(session->contentView(), AGContentView::Scan);
  }
  // The chosen paths went with the type-2 scan, in the picker's order.
  // (The last case's scan went through the main view, so its paths are empty again.)
  run([](ScanSession& s) { s.completeButtonOnClick(); });
  run([](ScanSession& s) { s.filePickerDidFinish(std::vector<std::string>{"/Users/demo/x", "/Users/demo/y.txt"}); });
  auto task = rec.withId(kAGMsgScanTask).back().payload.objectAs<AGTrojanScanTask>();
  EXPECT_EQ(task->scanPaths, (std::vector<std::string>{"/Users/demo/x", "/Users/demo/y.txt"}));
}

// The chosen paths belong to the session, not to one scan. They outlive the scan, a cancelled
// picker and even a quick scan started from the result, and are dropped on the way through the
// main view.
TEST_F(ScanSessionTest, TheChosenPathsStayUntilTheMainViewAndACancelledPickerChangesNothing) {
  run([](ScanSession& s) { s.filePickerDidFinish(std::vector<std::string>{"/Users/demo/Documents"}); });
  message(kAGMsgScanTaskFinished, Value(std::make_shared<AGTrojanScanTask>()));
  fillUntilDone();
  ASSERT_EQ(session->contentView(), AGContentView::ScanNoResult);
  {
    LogWaiter log;
    // nullopt is the cancelled picker, as opposed to a list of paths. It is logged and starts no
    // scan.
    run([](ScanSession& s) { s.filePickerDidFinish(std::nullopt); });
    EXPECT_EQ(log.count("cancel select"), 1u);
  }
  EXPECT_EQ(session->scanPathArray(), std::vector<std::string>{"/Users/demo/Documents"});
  // A quick scan from the result carries the old paths (the daemon ignores them for type 0).
  startQuickScan();
  auto task = rec.withId(kAGMsgScanTask).back().payload.objectAs<AGTrojanScanTask>();
  EXPECT_EQ(task->scanType, 0);
  EXPECT_EQ(task->scanPaths, std::vector<std::string>{"/Users/demo/Documents"});
}

// The scroll index is the position of the row with status 2, or the number of rows when there is
// none, so {3, 2, 1} gives 1 and {3, 3, 3} gives 3. Scrolling is asked for when this differs from
// the remembered index, while the reload is asked for with every accepted list.
TEST_F(ScanSessionTest, TheFolderListScrollsOnlyWhenTheScanningRowMoves) {
  startQuickScan();
  struct Step {
    std::vector<int64_t> statuses;
    int64_t index;
    bool scrolled;
  } steps[] = {
      {{2, 1, 1}, 0, false},  // the remembered row is 0 at the start
      {{3, 2, 1}, 1, true},
      {{3, 2, 1}, 1, false},
      {{3, 3, 3}, 3, true},   // none scanning: the position after the last row
      {{3, 3, 3}, 3, false},  // ...once, not on every list
  };
  for (auto& s : steps) {
    advance(ScanSession::kThrottleSeconds);
    // Cleared for each step; otherwise the scroll flag of the second step would still be set in
    // the third.
    rec.changes = 0;
    message(kAGMsgScanFolders, folders(s.statuses));
    EXPECT_TRUE(rec.changes & kAGReloadFolders);
    EXPECT_EQ(bool(rec.changes & kAGScrollFolders), s.scrolled) << s.index;
    EXPECT_EQ(session->scrollFolderIndex(), s.index);
  }
  // A payload of another class changes nothing.
  advance(1);
  message(kAGMsgScanFolders, Value(kAGEmptyMessage));
  EXPECT_EQ(session->scanFolderData().size(), 3u);
}

// A dropped list may be the last one for a while, so it is kept and drawn when the window closes.
// Here the lists come at 0, 0.05 and 0.1 s: the first is drawn, the second is replaced by the
// third while waiting, and the third is drawn at 0.2 s.
TEST_F(ScanSessionTest, ADroppedFolderListIsDrawnWhenTheThrottleWindowEndsAndAtTheScansEnd) {
  startQuickScan();
  auto statuses = [&] {
    std::vector<int64_t> out;
    for (auto& f : session->scanFolderData()) out.push_back(f->status);
    return out;
  };
  message(kAGMsgScanFolders, folders({2, 1, 1}));  // accepted: the window's start
  advance(0.05);
  message(kAGMsgScanFolders, folders({3, 2, 1}));  // dropped, kept
  advance(0.05);
  message(kAGMsgScanFolders, folders({3, 3, 2}));  // dropped, kept instead: the newest
  EXPECT_EQ(statuses(), (std::vector<int64_t>{2, 1, 1}));
  // The time is now 0.1999 s after the accepted list, just short of the window's end; the 0.0001 s
  // below completes it.
  advance(0.0999);
  EXPECT_EQ(statuses(), (std::vector<int64_t>{2, 1, 1})) << "the window is not over";
  rec.changes = 0;
  advance(0.0001);
  EXPECT_EQ(statuses(), (std::vector<int64_t>{3, 3, 2})) << "the newest dropped list, when the window ends";
  EXPECT_TRUE(rec.changes & kAGReloadFolders);
  EXPECT_TRUE(rec.changes & kAGScrollFolders);
  // It took the window: a list 0.1 s later is kept, and the scan's end draws it at once.
  advance(0.1);
  message(kAGMsgScanFolders, folders({3, 3, 3}));
  EXPECT_EQ(statuses(), (std::vector<int64_t>{3, 3, 2}));
  auto task = rec.withId(kAGMsgScanTask)[0].payload.objectAs<AGTrojanScanTask>();
  message(kAGMsgScanTaskFinished, Value(task));
  EXPECT_EQ(statuses(), (std::vector<int64_t>{3, 3, 3})) << "the last list of a scan is always drawn";
  // Nothing is left to draw later.
  rec.changes = 0;
  // The window that was still open at the finish passes here. A timer left behind would draw the
  // list a second time and set the reload flag.
  advance(1);
  EXPECT_FALSE(rec.changes & kAGReloadFolders);
  fillUntilDone();

  // A list the last scan left waiting is not the next scan's.
  run([](ScanSession& s) { s.completeButtonOnClick(); });
  startQuickScan();
  advance(1);
  message(kAGMsgScanFolders, folders({2}));
  // This list is waiting when the scan is cancelled. If it outlived the scan, it would be drawn
  // during the second that passes in the next one, and the status would read 3 instead of 2.
  message(kAGMsgScanFolders, folders({3}));  // dropped
  run([](ScanSession& s) { s.scanCancelButtonOnClick(); });
  run([](ScanSession& s) { s.completeButtonOnClick(); });
  startQuickScan();
  advance(1);
  EXPECT_EQ(statuses(), (std::vector<int64_t>{2}));
}

// Tries both ways of losing the daemon: the task was never delivered, or it was accepted and the
// link failed later. Both end alike, without a fill, a summary or a stored scan time.
TEST_F(ScanSessionTest, AScanWithoutItsDaemonEndsSayingTheProtectionServiceIsNotRunning) {
  // The link fails while the scan waits or runs: the failure view, no summary, a new scan may start.
  for (bool undelivered : {true, false}) {
    run([](ScanSession& s) { s.completeButtonOnClick(); });
    rec = Recorder();
    startQuickScan();
    auto task = rec.withId(kAGMsgScanTask)[0].payload.objectAs<AGTrojanScanTask>();
    if (undelivered) {
      // A task made on the spot is not the one the session sent. A late failure of an earlier task
      // must not end the scan that is running now, so the session checks which task is meant.
      run([](ScanSession& s) { s.scanTaskNotDelivered(std::make_shared<AGTrojanScanTask>()); });
      EXPECT_TRUE(session->isScanning()) << "another task's failure is not this scan's";
      run([&](ScanSession& s) { s.scanTaskNotDelivered(task); });
    } else {
      message(kAGMsgScanTaskAccepted, Value(task));
      run([](ScanSession& s) { s.daemonUnreachable(); });
    }
    EXPECT_EQ(session->contentView(), AGContentView::ScanNoResult);
    EXPECT_TRUE(session->failed());
    EXPECT_EQ(session->scanNoResultText(), "扫描未能进行：防护服务未运行，正在尝试重新连接，请稍后再试");
    EXPECT_FALSE(session->isScanning());
    EXPECT_EQ(session->timerKind(), ScanSession::TimerKind::None);
    EXPECT_TRUE(rec.logs.empty()) << "a scan that did not run is no clean scan in the history";
    EXPECT_TRUE(rec.lastScanTimes.empty());
  }
  // Idle, or a scan whose end is being drawn: nothing changes.
  run([](ScanSession& s) { s.completeButtonOnClick(); });
  run([](ScanSession& s) { s.daemonUnreachable(); });
  EXPECT_EQ(session->contentView(), AGContentView::Main);
  startQuickScan();
  auto task = rec.withId(kAGMsgScanTask).back().payload.objectAs<AGTrojanScanTask>();
  message(kAGMsgScanTaskFinished, Value(task));
  // The finish message has already arrived and the bar is filling. The outcome is settled, so
  // losing the daemon now must not turn a completed scan into a failed one.
  run([](ScanSession& s) { s.daemonUnreachable(); });
  EXPECT_FALSE(session->failed());
  fillUntilDone();
  EXPECT_EQ(session->scanNoResultText(), "扫描完成，未发现恶意文件");
}

// The codes choose the text when nothing was found. Once a threat was found the result view takes
// over, whatever the code, because the user still has something to clean: code 2 gives the engine
// text without threats and the count of threats with one.
TEST_F(ScanSessionTest, AScanThatCannotRunEndsAsAFailureNeverAsACleanResult) {
  struct Case {
    int64_t code;
    int threats;
    AGContentView view;
    std::string text;
    size_t summaries;
  } cases[] = {
      {1, 0, AGContentView::ScanNoResult, "扫描未能完成：杀毒引擎无法启动，请稍后再试", 0},
      {2, 0, AGContentView::ScanNoResult, "扫描未能完成：杀毒引擎运行异常，请稍后再试", 0},
      {3, 0, AGContentView::ScanNoResult, "扫描未能开始：正在进行的扫描任务过多，请稍后再试", 0},
      {6, 0, AGContentView::ScanNoResult, "扫描未能完成：要扫描的位置不存在或无法读取", 0},
      {2, 1, AGContentView::ScanResult, "扫描未能完成，已发现1个恶意文件", 1},
  };
  for (auto& c : cases) {
    run([](ScanSession& s) { s.completeButtonOnClick(); });
    rec = Recorder();
    startQuickScan();
    if (c.threats) message(kAGMsgFoundVirus, Value(threat("/Users/demo/found")));
    message(kAGMsgScanTaskFinished, critical(c.code));
    EXPECT_EQ(session->contentView(), c.view) << c.code;
    EXPECT_TRUE(session->failed());
    EXPECT_EQ(c.threats ? session->scanResultTitle() : session->scanNoResultText(), c.text);
    // Checked for the threat case too, where this text is not the one on screen.
    EXPECT_NE(session->scanNoResultText(), "扫描完成，未发现恶意文件");
    EXPECT_EQ(session->timerKind(), ScanSession::TimerKind::None) << "no fill: it did not complete";
    EXPECT_TRUE(rec.lastScanTimes.empty()) << "a failed scan did not finish";
    EXPECT_FALSE(session->isScanning()) << "a new scan can start";
    // With a threat the summary waits for the user to leave the result, as it does after a normal
    // scan. Without one there is nothing to leave and no summary is expected.
    if (c.threats) run([](ScanSession& s) { s.backButtonOnClick(); });
    EXPECT_EQ(rec.logs.size(), c.summaries) << c.code;
  }
  // The next scan starts afresh.
  startQuickScan();
  EXPECT_FALSE(session->failed());
}

// Takes three threats through selection, cleaning, progress and the end. Cleaning empties the list
// on screen, yet the summary at the end still has all three, so the session keeps the scan's
// findings apart from the rows.
TEST_F(ScanSessionTest, SelectionCleaningAndItsEnd) {
  startQuickScan();
  for (const char* p : {"/Users/demo/a.exe", "/Users/demo/b.doc", "/Users/demo/c.pdf"})
    message(kAGMsgFoundVirus, Value(threat(p)));
  message(kAGMsgScanTaskFinished, Value(std::make_shared<AGTrojanScanTask>()));
  fillUntilDone();
  ASSERT_EQ(session->contentView(), AGContentView::ScanResult);
  EXPECT_EQ(session->selectFileCount(), 3);
  // Clicks never drive the count past its bounds.
  struct Click {
    // The count follows the clicks, not the boxes. Starting at 3, three off clicks lead to 0 and a
    // fourth stays there; then row 0 is switched on four times and counts 1, 2, 3, 3. The clean
    // button is enabled while the count is above 0.
    size_t row;
    bool on;
    int64_t count;
    bool enabled;
  } clicks[] = {{1, false, 2, true}, {0, false, 1, true}, {2, false, 0, false}, {2, false, 0, false},
                {0, true, 1, true},  {0, true, 2, true},  {0, true, 3, true},   {0, true, 3, true},
                {0, false, 2, true}, {1, true, 3, true},  {1, false, 2, true}};
  for (auto& c : clicks) {
    run([&](ScanSession& s) { s.setItemSelected(c.row, c.on); });
    EXPECT_EQ(session->selectFileCount(), c.count);
    EXPECT_EQ(session->cleanButtonEnabled(), c.enabled);
  }
  // The table's checkboxes now show rows 0 and 2 on, row 1 off.
  run([](ScanSession& s) {
    // Counting clicks from 2, these two would bring the count to 3. What is sent afterwards is
    // taken from the boxes, rows 0 and 2, and the title says 2 accordingly.
    s.setItemSelected(0, true);
    s.setItemSelected(2, true);
  });
  run([](ScanSession& s) { s.cleanButtonOnClick(); });
  auto cleans = rec.withId(kAGMsgCleanVirus);
  ASSERT_EQ(cleans.size(), 1u);
  const platform::Array* sent = cleans[0].payload.asArray();
  // The pointer is null when the payload is not an array, so it is checked before it is used.
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ(sent->at(0).objectAs<AGFoundVirusMessage>()->virusFilePath, "/Users/demo/a.exe");
  EXPECT_EQ(sent->at(1).objectAs<AGFoundVirusMessage>()->virusFilePath, "/Users/demo/c.pdf");
  EXPECT_EQ(session->cleanProgressTitle(), "2 项风险项清理中");
  EXPECT_TRUE(session->virusData().empty());
  EXPECT_TRUE(session->cleanProgressShown());
  EXPECT_FALSE(session->resultInfoShown());
  message(kAGMsgCleanProgress, Value(platform::Dictionary{{"filePath", "/Users/demo/a.exe"}, {"progressValue", 0.5f}}));
  EXPECT_FLOAT_EQ(session->cleanProgressValue(), 0.5f);
  EXPECT_EQ(session->cleanProgressTips(), "正在清理 /Users/demo/a.exe");
  // The two fields are handled separately: the value moves from 0.5 to 1.0 while the empty path
  // leaves the text alone.
  message(kAGMsgCleanProgress, Value(platform::Dictionary{{"filePath", ""}, {"progressValue", 1.0f}}));
  EXPECT_EQ(session->cleanProgressTips(), "正在清理 /Users/demo/a.exe") << "an empty path keeps the tips";
  // A payload that is not a dictionary is ignored, so the value stays at the 1.0 of the message
  // before.
  message(kAGMsgCleanProgress, Value("not a dictionary"));
  EXPECT_FLOAT_EQ(session->cleanProgressValue(), 1.0f);
  EXPECT_EQ(session->contentView(), AGContentView::ScanResult) << "only 162 ends the cleaning";
  // Earlier steps may have asked for the quarantine list as well, so the expectation is one
  // request more than now, made because the cleaned files have just been added to it.
  size_t before = rec.withId(kAGMsgQuarantineList).size();
  message(kAGMsgCleanFinished, Value(kAGEmptyMessage));
  EXPECT_EQ(session->contentView(), AGContentView::CleanResult);
  EXPECT_EQ(rec.logs.size(), 1u);
  EXPECT_EQ(rec.logs[0]->virusData.size(), 3u) << "every threat of the scan, cleaned or not";
  EXPECT_EQ(rec.withId(kAGMsgQuarantineList).size(), before + 1);
}

// The end of a clean says which files stayed where they were and why, never that all were moved.
// The list as one text: a line "path（reason）" each, then the "more" line.
std::string listText(const agtext::PathList& list) {
  // Each line starts with its own line break, so an empty list gives an empty string, which is
  // what the cases without a list expect.
  std::string text;
  for (const auto& line : list.lines) text += "\n" + line.path + "（" + line.reason + "）";
  if (!list.more.empty()) text += "\n" + list.more;
  return text;
}

TEST_F(ScanSessionTest, TheEndOfACleanNamesTheFilesNotCleanedAsTheSystemNamesThem) {
  platform::testing::TempDir folder;
  // With the root set to a temporary folder, the daemon's paths get a prefix that the user must
  // not see. Without it, a path shown raw and a path translated back could look the same.
  platform::root::ScopedRoot root(folder.path());
  auto failure = [](const std::string& path, int64_t code) {
    platform::Dictionary d;
    // Keys and codes come from the shared header, so the entry has the form the session reads.
    d.set(kAGCleanFailurePathKey, platform::root::path(path));  // the daemon's path, under the root
    d.set(kAGCleanFailureCodeKey, code);
    return Value(std::move(d));
  };
  auto shown = [](const std::string& path) { return platform::root::systemPath(platform::root::path(path)); };
  const std::string a = "/Users/demo/a.exe", b = "/Users/demo/b.doc";
  platform::Array seven;
  // Seven failures are more than are listed: five lines are expected, then a closing line that
  // gives the total, 7, and not the 2 left out.
  for (int i = 0; i < 7; ++i) seven.push_back(failure("/Users/demo/f" + std::to_string(i), kAGCleanFailureGone));
  std::string firstFive;
  for (int i = 0; i < 5; ++i) firstFive += "\n" + shown("/Users/demo/f" + std::to_string(i)) + "（文件已不存在）";
  struct Case {
    const char* name;
    Value data;
    bool failed;
    std::string text, list;
  } cases[] = {
      {"all moved", Value(kAGEmptyMessage), false, "清理完成，风险文件已移入隔离区", ""},
      {"disk full and gone",
       Value(platform::Array{failure(a, kAGCleanFailureNoSpace), failure(b, kAGCleanFailureGone)}), true,
       "2个风险文件未能清理：", "\n" + shown(a) + "（磁盘空间不足）\n" + shown(b) + "（文件已不存在）"},
      {"another user's file", Value(platform::Array{failure("/Users/bob/c.exe", kAGCleanFailureNotPermitted)}), true,
       "1个风险文件未能清理：", "\n" + shown("/Users/bob/c.exe") + "（该文件属于其他用户，只有管理员可以清理）"},
      {"more than are listed", Value(seven), true, "7个风险文件未能清理：", firstFive + "\n…等7个文件"},
  };
  for (const auto& c : cases) {
    startQuickScan();
    // One threat is found in each case, however many failures are sent back. The number in the
    // text therefore comes from the failures in the finish message, not from the scan.
    message(kAGMsgFoundVirus, Value(threat("/Users/demo/a.exe")));
    message(kAGMsgScanTaskFinished, Value(std::make_shared<AGTrojanScanTask>()));
    fillUntilDone();
    run([](ScanSession& s) { s.cleanButtonOnClick(); });
    message(kAGMsgCleanFinished, c.data);
    EXPECT_EQ(session->contentView(), AGContentView::CleanResult) << c.name;
    EXPECT_EQ(session->cleanFailed(), c.failed) << c.name;
    EXPECT_EQ(session->cleanResultText(), c.text) << c.name;
    EXPECT_EQ(listText(session->cleanResultList()), c.list) << c.name;
    for (const auto& line : session->cleanResultList().lines)
      EXPECT_NE(line.path.rfind(platform::root::directory(), 0), 0u) << "no root folder in " << line.path;
    run([](ScanSession& s) { s.completeButtonOnClick(); });
  }
}

// Cancelling the cleaning takes the user away at once, but the daemon's finish message still comes
// later. It then has to do its bookkeeping, the summary and the quarantine list, without pulling
// the user back to a result view.
TEST_F(ScanSessionTest, CancellingACleaningLeavesTheMainViewForItsEnd) {
  startQuickScan();
  message(kAGMsgFoundVirus, Value(threat("/Users/demo/a")));
  run([](ScanSession& s) { s.scanCancelButtonOnClick(); });
  run([](ScanSession& s) { s.cleanButtonOnClick(); });
  run([](ScanSession& s) { s.cancelCleanButtonOnClick(); });
  EXPECT_EQ(session->contentView(), AGContentView::Main);
  EXPECT_TRUE(session->isCleanCanceled());
  LogWaiter log;
  size_t before = rec.withId(kAGMsgQuarantineList).size();
  message(kAGMsgCleanFinished, Value(kAGEmptyMessage));
  EXPECT_EQ(session->contentView(), AGContentView::Main);
  EXPECT_EQ(log.count("clean canceled..."), 1u);
  EXPECT_EQ(rec.logs.size(), 1u);
  // This flag speaks of the scan, which was cancelled above before the cleaning started, not of
  // the cancelled cleaning.
  EXPECT_TRUE(rec.logs[0]->isCancled);
  EXPECT_EQ(rec.withId(kAGMsgQuarantineList).size(), before + 1);
  EXPECT_TRUE(session->isCleanCanceled()) << "until the next scan starts";
  startQuickScan();
  EXPECT_FALSE(session->isCleanCanceled());
}

// The idle session comes first: quitting without a scan must send nothing, as there is no task to
// name in the cancel message.
TEST_F(ScanSessionTest, TerminationCancelsARunningScanOnly) {
  run([](ScanSession& s) { s.applicationWillTerminate(); });
  EXPECT_TRUE(rec.withId(kAGMsgCancelScanTask).empty());
  startQuickScan();
  LogWaiter log;
  run([](ScanSession& s) { s.applicationWillTerminate(); });
  auto cancels = rec.withId(kAGMsgCancelScanTask);
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel carries a task equal to the one the session is running, which is how it says what
  // to stop.
  EXPECT_TRUE(cancels[0].payload.objectAs<AGTrojanScanTask>()->isEqualToTrojanScanTask(*session->scanTask()));
  EXPECT_EQ(log.count("send msg to cancel scan"), 1u);
}

// The count is replaced by each list that arrives, and the text caps it: 99 is shown as it is, 100
// already as 99+. An empty quarantine gives an empty text, so no 0 is shown.
TEST_F(ScanSessionTest, TheBadgeFollowsEveryListAndBatchEndsAskForIt) {
  struct Case {
    size_t files;
    std::string text;
  } cases[] = {{0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {250, "99+"}};
  for (auto& c : cases) {
    // Repeats one object c.files times; just the length of the list matters to the badge.
    platform::Array list(c.files, Value(std::make_shared<AGQuarantineFileMessage>()));
    message(kAGMsgQuarantineListReply, Value(list));
    ASSERT_TRUE(session->quarantineCount());
    EXPECT_EQ(agtext::quarantineCountText(*session->quarantineCount()), c.text) << c.files;
  }
  message(kAGMsgQuarantineListReply, Value("not a list"));
  // 250 is left from the last case, so a reply of the wrong type keeps the old count instead of
  // resetting it.
  EXPECT_EQ(*session->quarantineCount(), 250u);
  message(kAGMsgQuarantineDeleteFinished, Value(kAGEmptyMessage));
  message(kAGMsgQuarantineRestoreFinished, Value(kAGEmptyMessage));
  // Two requests for two finished batches. The list replies above made none, which matters because
  // a reply that asked again would go round without end.
  EXPECT_EQ(rec.withId(kAGMsgQuarantineList).size(), 2u);
}

// Whole days are counted by cutting off the fraction, and the result is at least 1: 36 hours are
// 1.5 days and give 1, 3.9 days give 3. An install time of 0 needs a rule of its own, since the
// plain division would give 1.7e9 / 86400, or 19675 days.
TEST(AntiVirusTexts, ProtectedDays) {
  double now = 1.7e9;
  struct Case {
    double installTime;
    int64_t days;
  } cases[] = {
      {0, 1},                      // never written
      {now - 36 * 3600, 1},        // 36 hours
      {now - 3.9 * 86400, 3},      // 3.9 days, truncated
      {now - 86400, 1},
      {now - 30 * 86400 - 5, 30},
      {now + 5 * 86400, 1},        // an install time in the future (the clock was set back)
      {now, 1},
  };
  for (auto& c : cases) EXPECT_EQ(agtext::protectedDays(c.installTime, now), c.days) << c.installTime;
}

TEST(AntiVirusTexts, ScanningTitlesByType) {
  EXPECT_EQ(agtext::scanningTitle(0), "正在闪电杀毒");
  EXPECT_EQ(agtext::scanningTitle(1), "正在全盘杀毒");
  EXPECT_EQ(agtext::scanningTitle(2), "正在杀毒");
  // A type without a title of its own falls back to the one for type 0.
  EXPECT_EQ(agtext::scanningTitle(7), "正在闪电杀毒");
  // A threat without a name still needs something to show in the table, so the empty name is
  // replaced by a general text.
  AGVirusItem unnamed{threat("/x", ""), true};
  EXPECT_EQ(unnamed.virusTypeText(), "未知类型");
  EXPECT_EQ(AGVirusItem{threat("/x", "Trojan.A")}.virusTypeText(), "Trojan.A");
}

// The error of a 157 with its user information, as the daemon sends it.
Value criticalWith(int64_t code, const std::string& description, platform::Dictionary info) {
  auto e = std::make_shared<AGScanCriticalError>();
  e->scanTask = std::make_shared<AGTrojanScanTask>();
  e->criticalError = platform::Error::withDescription("AGScanTaskErrorDomain", code, description);
  // The entries are added one by one to the error made above. With an empty dictionary the error
  // has its description alone, and the two root cases below depend on that: their path and reason
  // can come from nowhere but the description.
  for (auto& [key, value] : info) e->criticalError->userInfo.set(key, value);
  return Value(e);
}

// A scan that could not look at everything, or could not start on its root, never reads as clean:
// it says what it could not read, names it as the system does, and ends as a failure (no summary,
// no last-scan time).
TEST_F(ScanSessionTest, AScanThatPassedOverFoldersOrCouldNotReadItsRootNamesThem) {
  platform::testing::TempDir folder;
  platform::root::ScopedRoot root(folder.path());
  auto under = [](const std::string& p) { return Value(platform::root::path(p)); };
  auto shown = [](const std::string& p) { return platform::root::systemPath(platform::root::path(p)); };
  const std::string secret = "/Users/demo/secret", other = "/Users/demo/Documents/locked";
  // Seven folders are named while the case that uses them reports a count of 9. The text and the
  // closing line both say 9, so the total is taken from the count and not from the length of the
  // list, which may be shorter.
  platform::Array many;
  for (int i = 0; i < 7; ++i) many.push_back(under("/Users/demo/d" + std::to_string(i)));
  std::string firstFive;
  for (int i = 0; i < 5; ++i) firstFive += "\n" + shown("/Users/demo/d" + std::to_string(i)) + "（无法读取）";
  struct Case {
    const char* name;
    Value end;
    // Doubles as the expected number of summaries at the end of the loop, so it has to stay 0 or
    // 1.
    int threats;
    // When both kinds are present the folders are named before the files, in the text and in the
    // list, although the payload holds the files first. With a threat the list is empty and the
    // folders are mentioned in the title alone.
    std::string text, list;
  } cases[] = {
      {"unreadable subfolders", criticalWith(5, "2 folders could not be read",
                                             {{"AGUnreadableFolderCount", int64_t(2)},
                                              {"AGUnreadableFolders", platform::Array{under(secret), under(other)}}}),
       0, "扫描完成，2个文件夹无法读取，未能扫描：", "\n" + shown(secret) + "（无法读取）\n" + shown(other) + "（无法读取）"},
      {"more folders than are listed", criticalWith(5, "9 folders", {{"AGUnreadableFolderCount", int64_t(9)}, {"AGUnreadableFolders", many}}),
       0, "扫描完成，9个文件夹无法读取，未能扫描：", firstFive + "\n…等9个文件夹"},
      {"unjudged files and unreadable folders",
       criticalWith(4, "1 files could not be judged",
                    {{"AGUnjudgedFileCount", int64_t(1)},
                     {"AGUnjudgedFiles", platform::Array{under("/Users/demo/big.iso")}},
                     {"AGUnreadableFolderCount", int64_t(1)},
                     {"AGUnreadableFolders", platform::Array{under(secret)}}}),
       0, "扫描完成，1个文件夹无法读取、1个文件未能判定，未能确认安全：",
       "\n" + shown(secret) + "（无法读取）\n" + shown("/Users/demo/big.iso") + "（未能判定）"},
      {"folders passed over beside a threat",
       criticalWith(5, "1 folder", {{"AGUnreadableFolderCount", int64_t(1)}, {"AGUnreadableFolders", platform::Array{under(secret)}}}), 1,
       "扫描完成，发现1个恶意文件，1个文件夹未能扫描", ""},
      {"an unreadable root",
       criticalWith(6, "the scan root cannot be read: " + platform::root::path(secret) + ": Permission denied", {}), 0,
       "扫描未能完成：要扫描的位置不存在或无法读取", "\n" + shown(secret) + "（没有读取权限）"},
      {"a missing root",
       criticalWith(6, "the scan root cannot be read: " + platform::root::path(other) + ": No such file or directory", {}), 0,
       "扫描未能完成：要扫描的位置不存在或无法读取", "\n" + shown(other) + "（不存在）"},
  };
  for (auto& c : cases) {
    run([](ScanSession& s) { s.completeButtonOnClick(); });
    rec = Recorder();
    startQuickScan();
    if (c.threats) message(kAGMsgFoundVirus, Value(threat("/Users/demo/found")));
    message(kAGMsgScanTaskFinished, c.end);
    EXPECT_TRUE(session->failed()) << c.name;
    EXPECT_EQ(c.threats ? session->scanResultTitle() : session->scanNoResultText(), c.text) << c.name;
    EXPECT_EQ(listText(session->scanNoResultList()), c.list) << c.name;
    // Looks for the phrase anywhere in the text, so no wording that contains it gets through, not
    // just the exact sentence of a scan that found nothing.
    EXPECT_EQ(session->scanNoResultText().find("未发现恶意文件"), std::string::npos) << c.name;
    EXPECT_TRUE(rec.lastScanTimes.empty()) << c.name;
    if (c.threats) run([](ScanSession& s) { s.backButtonOnClick(); });
    EXPECT_EQ(rec.logs.size(), size_t(c.threats)) << c.name << ": no summary reads it as a clean scan";
  }
}

// At the end of a scan nothing on the scan view still says it is scanning while the bar fills: the
// folder rows are done, the path label no longer shows the last file, and messages that come
// after the end are not drawn.
TEST_F(ScanSessionTest, AtTheEndOfAScanNoRowOrPathStillReadsAsScanning) {
  auto statuses = [&] {
    std::vector<int64_t> out;
    for (auto& f : session->scanFolderData()) out.push_back(f->status);
    return out;
  };
  startQuickScan();
  message(kAGMsgScanFolders, folders({3, 2, 1}));
  advance(1);
  message(kAGMsgScanningFile, scanning("/Users/demo/folder1/last.txt", 0.5f));
  ASSERT_TRUE(session->filePathVisible());
  // No further folder list follows the {3, 2, 1} above; the finish itself turns the rows still
  // scanning or waiting into done ones.
  message(kAGMsgScanTaskFinished, Value(std::make_shared<AGTrojanScanTask>()));
  EXPECT_EQ(session->timerKind(), ScanSession::TimerKind::Fill);
  EXPECT_EQ(statuses(), (std::vector<int64_t>{3, 3, 3}));
  EXPECT_FALSE(session->filePathVisible());
  // Takes the late messages beyond the throttle window, so if they are not drawn, it is because
  // the scan has ended and not because they came too soon.
  advance(1);
  message(kAGMsgScanningFile, scanning("/Users/demo/folder2/late.txt", 0.6f));
  message(kAGMsgScanFolders, folders({3, 3, 2}));
  EXPECT_EQ(statuses(), (std::vector<int64_t>{3, 3, 3}));
  EXPECT_FALSE(session->filePathVisible());
  fillUntilDone();
  EXPECT_EQ(session->scanNoResultText(), "扫描完成，未发现恶意文件");
}
