// The crash upload job: the stored list and its limit, the facts and attachments of a new report,
// the crash text and the console text.
#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/crash/capture/FNCCrashReport.h"
#include "crashreport/crashmodule/FNCCrashLogic.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/env/FNCSettings.h"
#include "crashreport/logic/tests/UploadFixture.h"
#include "crashreport/tracker/FNCVospelTracker.h"
#include "platform/app/Lifecycle.h"

namespace fennic::testing {
namespace {

using platform::Value;

// A value that isn't a string comes back in angle brackets, so a comparison with plain text fails
// and shows what was there. The number 42 saved in a test must therefore reach the report as the
// string "42" to match.
std::string str(const Value& v) { return v.asString() ? *v.asString() : "<" + v.description() + ">"; }

// The time goes into crashTime, expName and expuid alike: record(7) is named E7 and has the expuid
// U7, so a test can tell reports apart by time alone.
std::shared_ptr<FNCExceptionUpload> record(int64_t time, const char* type = "100") {
  auto r = FNCExceptionUpload::object();
  r->type = std::string(type);
  r->crashTime = time;
  r->expName = "E" + std::to_string(time);
  r->expuid = "U" + std::to_string(time);
  return r;
}

// The result points into r.attaches, so it is valid only while that array stays unchanged. Null
// means either that the report has no list or that no FNCAttachment in it has this name.
const Value* attachmentNamed(const FNCExceptionUpload& r, const std::string& name) {
  if (!r.attaches) return nullptr;
  for (const auto& a : *r.attaches)
    if (auto at = a.objectAs<FNCAttachment>(); at && at->fileName == name) return &a;
  return nullptr;
}

std::string attachmentText(const FNCExceptionUpload& r, const std::string& name) {
  const Value* v = attachmentNamed(r, name);
  if (!v) return "<none>";
  auto a = v->objectAs<FNCAttachment>();
  return std::string(a->data->begin(), a->data->end());
}

// Answers with a fixed text and keeps what it was asked about, so a test can check both that the
// job used the answer and which exception it passed.
class Attacher : public FennicDelegate {
 public:
  std::optional<std::string> attachmentForException(const FNCException& e) override {
    seen.push_back(e);
    return std::string("from the application");
  }
  std::vector<FNCException> seen;
};

class CrashJob : public UploadFixture {
 protected:
  // The list keeps the order of the times given, so a test can store reports unsorted and see how
  // the job orders them.
  void store(const std::vector<int64_t>& times) {
    auto package = FNCExceptionUploadPackage::object();
    platform::Array list;
    for (int64_t t : times) list.emplace_back(platform::ObjectRef(record(t)));
    package->list = std::move(list);
    storeJobFile(package, FNCPersistenceTypeCrash, kExceptionsKey);
  }
  // Times come back in file order. The extra look at the file matters: an object the store still
  // returns doesn't count once its file is gone, and the result is then empty.
  std::vector<int64_t> storedTimes() {
    auto p = store_->fetchObjWithKey(kExceptionsKey, FNCPersistenceTypeCrash).objectAs<FNCExceptionUploadPackage>();
    std::vector<int64_t> out;
    if (!p || !jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash)) return out;
    for (const auto& r : objectsIn<FNCExceptionUpload>(p->list)) out.push_back(r->crashTime);
    return out;
  }
  // A null record stands for a start without a new crash: the job then has no crash model and
  // isCrashed is set to false. Config and crash report are defaults that a test may replace before
  // the job builds its model.
  std::shared_ptr<FNCCrashLogic> job(std::shared_ptr<FNCExceptionUpload> r) {
    auto j = FNCCrashLogic::initWithExceptionModel(std::move(r), env());
    j->setIsCrashed(j->crashModel() != nullptr);
    j->setConfig(std::make_shared<FNCSDKConfig>());
    // The job is given a raw pointer, so it points to a member of the fixture, which lives as long
    // as the test, and not to a local of this function.
    FNCCrashReport* empty = &emptyReport_;
    j->setCrashReport(empty);
    return j;
  }
  // Takes the reports in the order they were sent. The request must hold package.list, because the
  // array is dereferenced without a check.
  static std::vector<int64_t> sentTimes(const Value& r) {
    std::vector<int64_t> out;
    for (const auto& report : *r["package"]["list"].asArray()) out.push_back(report["crashTime"].int64Value());
    return out;
  }
  FNCCrashReport emptyReport_;
};

// Both ends are included: range(6, 25) gives 20 values.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t t = from; t <= to; ++t) out.push_back(t);
  return out;
}

// With 25 reports stored and one new, 21 are sent: the limit of 20 counts the stored ones, and the
// new one comes on top. Times 6 to 25 go out with 100, while 1 to 5 wait for the second job.
TEST_F(CrashJob, SendsTheNewest20StoredWithTheNewOneAndKeepsTheOlderForTheNextJob) {
  std::vector<int64_t> times = range(1, 25);
  // Reversing and then rotating by 7 gives 18 down to 1, followed by 25 down to 19. Neither end of
  // the list holds the newest 20 in a row, so the job has to choose by crashTime and not by
  // position.
  std::reverse(times.begin(), times.end());
  std::rotate(times.begin(), times.begin() + 7, times.end());
  store(times);

  auto first = job(record(100));
  run(first);
  EXPECT_EQ(errorText(*first), "");
  Value r = request(1);
  std::vector<int64_t> expected = range(6, 25);
  expected.push_back(100);
  EXPECT_EQ(sentTimes(r), expected);
  // Accepted: the file now holds only what was not sent.
  EXPECT_EQ(storedTimes(), range(1, 5));

  // Without a new report the job still sends what was left behind. Nothing remains after that, and
  // the file itself is removed instead of being kept with an empty list.
  auto second = job(nullptr);
  run(second);
  EXPECT_EQ(sentTimes(request(2)), range(1, 5));
  EXPECT_TRUE(storedTimes().empty());
  EXPECT_FALSE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));

  // Nothing stored and no report: nothing written, nothing sent.
  run(job(nullptr));
  EXPECT_EQ(requestsOfThisTest(), 2);
}

// A report the service accepted is gone from the disk when the job ends, though the store's file
// queue is held up (after a crash the process may end right after the job, before that queue runs
// again): the next start has nothing to send again.
TEST_F(CrashJob, AnAcceptedReportIsGoneWhenTheJobEndsWhateverTheFileQueueHolds) {
  store({1});
  ASSERT_TRUE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  // The slow answer leaves time to block the file queue after the request has arrived and before
  // the job ends.
  server_->setScript("[]", "\"delay:1\"");
  auto j = job(record(2));
  // The job is added directly instead of through run(), because the test has to act while it is
  // still in progress.
  manager_->addLogic(j);
  // While the answer is on its way, the file queue is held up by a write that waits.
  ASSERT_GE(server_->waitRequests(base_ + 1, std::chrono::seconds(20)), base_ + 1);
  // A shared_future can be copied into the callback, which a plain future can't. If an assertion
  // leaves the test early, destroying the promise also makes the future ready, so the blocked
  // queue gets free again.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  store_->persistObj(Value(platform::ObjectRef(FNCExceptionUploadPackage::object())), FNCPersistenceTypeCrash, false,
                     [released](const std::optional<std::string>&, bool) { released.wait(); });
  ASSERT_TRUE(manager_->waitUntilAllFinished(platform::clock::seconds(30)));
  ASSERT_TRUE(j->isFinished());
  EXPECT_EQ(errorText(*j), "");
  // Checked before the release on purpose: a removal that had to wait its turn in the blocked
  // queue would still show the file here.
  EXPECT_FALSE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash)) << "an accepted report waits behind the queue";
  release.set_value();
  store_->waitForFileOperations();
  server_->setScript("[]", "\"accept\"");
}

// With 22 stored reports the limit leaves 1 and 2 out of the request, and 3 to 22 go out with 50.
// After the refusal the file must hold both groups, 23 reports in ascending order with the new one
// last.
TEST_F(CrashJob, AFailedUploadKeepsEveryReport) {
  store(range(1, 22));
  server_->setScript(R"(["refuse"])");
  auto j = job(record(50));
  run(j);
  ASSERT_EQ(requestsOfThisTest(), 1);
  request(1);
  std::vector<int64_t> all = range(1, 22);
  all.push_back(50);
  EXPECT_EQ(storedTimes(), all);
  server_->setScript("[]", "\"accept\"");
}

// The reports are ordered by time, 3, 1, 2 becoming 1, 2, 3, but their contents stay as they were:
// no facts, attachments or user id of the present run are added, since they describe an earlier
// one.
TEST_F(CrashJob, StoredReportsGoOutAsTheyWereStored) {
  store({3, 1, 2});
  auto j = job(nullptr);
  // The cast isn't checked at run time, so it relies on vellModel() returning an
  // FNCExceptionUploadPackage.
  auto package = std::static_pointer_cast<FNCExceptionUploadPackage>(j->vellModel());
  auto list = objectsIn<FNCExceptionUpload>(package->list);
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->crashTime, int64_t(i + 1));
    EXPECT_FALSE(list[i]->valueMap);
    EXPECT_FALSE(list[i]->attaches);
    EXPECT_EQ(list[i]->userid, "");
  }
}

TEST_F(CrashJob, ANewReportCarriesTheFactsOfThisRun) {
  auto tracker = FNCVospelTracker::sharedTracker();
  ASSERT_TRUE(tracker->enableModule());
  tracker->trackMessage("UIApplication DidBecomeActive");
  // The message has to be written out before the jobs below attach the tracker's log.
  tracker->flush();
  // These stored values come back in the report: 42 as C01, the user's C03_plan under its own key,
  // the session id in the session object, and F05 from the use info of the last session.
  store_->saveValue(Value(uint64_t(42)), std::string(FNCTemporaryValueTag));
  store_->saveValue(Value(platform::Dictionary{{"C03_plan", "gold"}}), std::string(FNCTemporaryValueUserKeyValue));
  store_->saveValue(Value("1700000000000"), std::string(FNCTemporaryValueSessionId));
  store_->saveValue(Value(platform::Dictionary{{"F02", "1"}, {"F05", "10000"}}),
                    std::string(FNCTemporaryValueLastSessionUseInfo));
  struct Case {
    const char* type;
    bool crashText;  // crash.log and the application's attachment
  } cases[] = {{"100", true}, {"102", false}, {"107", false}};
  // The same setup runs for each type. Type 100 gets crash.log and the application's text, while
  // 102 and 107 go without both but carry the same other facts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A new delegate per case keeps the count of questions asked to this case alone.
    auto attacher = std::make_shared<Attacher>();
    auto config = std::make_shared<FNCSDKConfig>();
    config->delegate = attacher;
    config->consolelogEnable = true;
    auto r = record(7, c.type);
    r->callStack = "0 app crash + 1";
    r->valueMap = platform::Dictionary{{"A35", "registers"}};
    auto j = job(r);
    j->setConfig(config);
    // The returned model isn't needed. The job works on the same report object that r points to,
    // so the added facts are read from r.
    j->vellModel();
    // No user id is set in this test, and the report then says "Unknown" instead of leaving the
    // field empty.
    EXPECT_EQ(r->userid, "Unknown");
    EXPECT_EQ(r->deviceId, device_->deviceIdentifier());
    const platform::Dictionary& v = *r->valueMap;
    EXPECT_EQ(str(v["A35"]), "registers");  // the module's own entries stay
    EXPECT_EQ(str(v["C01"]), "42");
    EXPECT_EQ(str(v["C03_plan"]), "gold");
    EXPECT_EQ(str(v["F05"]), "10000");
    EXPECT_EQ(str(v["A13"]), "false");
    EXPECT_EQ(str(v["A1"]), device_->totalMemeory());
    EXPECT_EQ(str(v["A23"]), bundle_->fullBundleVersion());
    EXPECT_TRUE(v["A18"].isNull());  // no start time stored in this run
    EXPECT_EQ(r->session->sessionId, "1700000000000");
    EXPECT_EQ(r->appInfo->name, "Aegiron");
    EXPECT_NE(attachmentText(*r, "vospellog.txt").find("UIApplication DidBecomeActive"), std::string::npos);
    EXPECT_NE(attachmentText(*r, "meminfo.txt"), "<none>");
    // The console text is switched on in the config, yet without any text to show there is no
    // attachment for it.
    EXPECT_EQ(attachmentNamed(*r, "consolelog.txt"), nullptr);
    EXPECT_EQ(attachmentNamed(*r, "crash.log") != nullptr, c.crashText);
    EXPECT_EQ(!v["attachDatas"].isNull(), c.crashText);
    if (c.crashText) {
      EXPECT_EQ(str(v["attachDatas"]), "from the application");
      // The application is asked exactly once per report, and it sees the name from record(7) and
      // the call stack in userInfo.
      ASSERT_EQ(attacher->seen.size(), 1u);
      EXPECT_EQ(attacher->seen[0].name, "E7");
      EXPECT_EQ(str(attacher->seen[0].userInfo["callStack"]), "0 app crash + 1");
    }
    const auto& attaches = *r->attaches;
    EXPECT_EQ(attaches.front().objectAs<FNCAttachment>()->fileName, "vospellog.txt");
    EXPECT_EQ(attaches.front().objectAs<FNCAttachment>()->type, 11);
  }
  // The tracker is shared by the whole process, so it would stay switched on for the tests that
  // follow.
  tracker->disableModule();
}

// A36 follows the last event posted. The cases alternate between "1" and "0", so a value left over
// from the case before would fail the next one. info_ has to be enabled first for the events to be
// noticed.
TEST_F(CrashJob, TheLastLifecycleEventTellsWhetherTheApplicationWasInTheBackground) {
  ASSERT_TRUE(info_->enableModule());
  struct Case {
    std::string_view notification;
    const char* a36;
  } cases[] = {{platform::app::kWillResignActive, "1"},
               {platform::app::kDidBecomeActive, "0"},
               {platform::app::kDidResignActive, "1"},
               {platform::app::kWillTerminate, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.notification));
    center_.post(std::string(c.notification));
    auto r = record(1, "102");
    job(r)->vellModel();
    EXPECT_EQ(str((*r->valueMap)["A36"]), c.a36);
  }
  info_->disableModule();
}

// ---- the crash text ----

FNCCrashReport& sceneReport(FNCCrashReport& report) {
  // Three threads cover the headings of the text: one with a name and a frame, one without a name,
  // and one whose name holds format directives.
  auto main = std::make_shared<FNCThreadInfo>();
  main->index = 0;
  main->name = "Aegiron";
  auto frame = std::make_shared<FNCStackFrame>();
  frame->index = 0;
  frame->module = "Aegiron";
  // The addresses agree with each other: 0x400000 + 0x1000 = 0x401000, which lies inside the image
  // "Aegiron" listed below.
  frame->loadAddress = 0x401000;
  frame->baseAddress = 0x400000;
  frame->offset = 0x1000;
  frame->symbol = "crash_site + 4";
  main->stackFrames = {frame};
  auto unnamed = std::make_shared<FNCThreadInfo>();
  unnamed->index = 1;
  auto odd = std::make_shared<FNCThreadInfo>();
  odd->index = 2;
  // The directives must appear unchanged in the text, which shows that names are written as data
  // and not used as a format.
  odd->name = "w%d%s";
  report.setThreadList({main, unnamed, odd});
  report.crashedThread = main;
  std::vector<FNCRegisterInfoRef> registers;
  for (const char* n : {"rax", "rbx"}) {
    auto reg = std::make_shared<FNCRegisterInfo>();
    reg->name = n;
    // 0x25 is also the ASCII code of '%', and the crash text test checks that the report's thread
    // state contains no '%'.
    reg->content = 0x25;
    registers.push_back(reg);
  }
  report.setRegisterList(registers);
  auto app = std::make_shared<FNCBinaryImage>();
  app->name = "Aegiron";
  app->baseAddress = 0x400000;
  app->endAddress = 0x4fffff;
  app->arch = "x86_64";
  app->uuid = "0123abcd";
  auto libc = std::make_shared<FNCBinaryImage>();
  libc->name = "libc.so.6";
  libc->baseAddress = 0x7f0000000000;
  libc->endAddress = 0x7f00001fffff;
  libc->arch = "x86_64";
  libc->uuid = "beef";
  report.setImageList({app, libc});
  return report;
}

TEST_F(CrashJob, TheCrashTextFollowsTheSystemsReportLayout) {
  // The start time is stored in milliseconds: 1700000000123 becomes the 1700000000 seconds
  // expected in the text.
  store_->saveValue(Value(std::to_string(int64_t(1700000000123))), std::string(FNCTemporaryValueSDKStartTime));
  FNCCrashReport report;
  auto r = record(9);
  r->expName = "SIGSEGV";
  r->expMessage = "SEGV_MAPERR";
  r->expAddr = "0x0000000000000010";
  r->callStack = "0 Aegiron crash_site + 4";
  auto j = job(r);
  // Replaces the empty report set by job(). The report is declared before the job, so it outlives
  // this test's reference to the job.
  j->setCrashReport(&sceneReport(report));
  j->vellModel();
  const std::string text = attachmentText(*r, "crash.log");
  // Pieces of the text in the order they must appear. Where a value depends on the machine or the
  // moment, just its label is listed. In the image lines short addresses are right-aligned to 10
  // columns, so 0x400000 gets two spaces, and longer ones take the room they need.
  const std::vector<std::string> inOrder = {
      "Hardware Model: ",
      "\nProcess: Aegiron [" + std::to_string(getpid()) + "]\n",
      "Path: " + dir_ + "/Aegiron.app/Contents/Resources\n",
      "Identifier: com.veltrano.Aegiron\n",
      "Version: 1.0.1.7\n",
      "Code Type: X86_64\n",
      "Parent Process: ",
      "]\n\nDate/Time: ",
      "OS Version: ",
      "Report Version: 11\n\n",
      "SDK start time: " + FNCHelper::getFullTimeStrBy(1700000000) + "\n",
      "TRELM SDK Version: 2.5.2.1-KX\n",
      "TRELM user id : Unknown\n",
      "TRELM DeviceId: " + device_->deviceIdentifier() + "\n",
      "TRELM APP KEY: 3c04be1f58\n\n",
      "Last Exception :\n0 Aegiron crash_site + 4\n------\n\n",
      "Exception Type: SIGSEGV SEGV_MAPERR\n",
      "Exception Codes: fault addr: 0x0000000000000010\n",
      "Crashed Thread: 0 Aegiron\n\n",
      "Thread 0 Name: Aegiron\n0 ",
      " Aegiron ",
      "crash_site + 4\n\n",
      "Thread 1\n\n",
      "Thread 2 Name: w%d%s\n\n",
      report.threadState() + "\n",
      "\nBinary Images:\n",
      "  0x400000 -   0x4fffff appinfo:x86_64 <0123abcd> Aegiron\n",
      "0x7f0000000000 - 0x7f00001fffff  x86_64 <beef> libc.so.6\n",
  };
  size_t at = 0;
  for (const auto& part : inOrder) {
    // Each search starts behind the previous match, so a piece that occurs only earlier in the
    // text counts as missing.
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << text;
    at = found + part.size();
  }
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  // The line named a key carries the application's identifier, never a key of the settings.
  const FNCSettings settings = FNCSettings::current();
  EXPECT_EQ(text.find(settings.encKey), std::string::npos);
  EXPECT_EQ(text.find(settings.strategyKey), std::string::npos);
  EXPECT_EQ(report.threadState().find('%'), std::string::npos);
}

// ---- the console text ----

TEST(ConsoleLog, KeepsTheNewestLinesWithinTheBounds) {
  // Entry i is dated i seconds after the first, and its text repeats one letter: a for 0, b for 1,
  // and a again for 26.
  auto entry = [](int i, size_t length = 10) {
    FNCConsoleLog e;
    e.date = 1700000000.25 + i;
    e.sender = "app";
    e.PID = "42";
    e.messageText = std::string(length, 'a' + char(i % 26));
    return e;
  };
  const std::string one = FNCConsoleLog::logContent(entry(0));
  // The first 19 characters, before the fraction of a second, are left out of the comparison. The
  // .25 of the date is written with three digits.
  EXPECT_EQ(one.substr(19), ".250 app[42]: aaaaaaaaaa");
  struct Case {
    const char* what;
    std::vector<FNCConsoleLog> entries;
    size_t lines;
    size_t last;  // index of the entry that ends the text
  };
  std::vector<FNCConsoleLog> many, long_, huge;
  for (int i = 0; i < 250; ++i) many.push_back(entry(i));
  for (int i = 0; i < 20; ++i) long_.push_back(entry(i, 2000));
  huge.push_back(entry(0));
  // The newest entry alone passes 30000 characters. Entry 0 would fit, but the text stays empty:
  // collecting goes from the newest backwards and stops at the first line that doesn't fit,
  // without skipping it.
  huge.push_back(entry(1, 30001));
  // A long line has 33 characters before its 2000, so 14 lines with 13 separators make 28488
  // characters, and a fifteenth would make 30523. The 250 short entries reach the limit of 200
  // lines first, at 8998 characters.
  const Case cases[] = {
      {"no entries", {}, 0, 0},
      {"only the newest 200", many, 200, 249},
      {"30000 characters", long_, 14, 19},
      {"the newest alone too long", huge, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = FNCConsoleLog::logs(c.entries);
    // Empty text is handled apart, because the count below starts at 1 and would report one line
    // for it.
    if (c.lines == 0) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_LE(text.size(), 30000u);
    // Separators stand between lines, so 14 lines contain 13 of them and the count starts at 1.
    // Moving on by 2 steps over the "\r\n" just found.
    size_t n = 1;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    EXPECT_EQ(n, c.lines);
    const std::string last = FNCConsoleLog::logContent(c.entries[c.last]);
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
  }
  // The search ignores case and looks at the formatted line, not just the message. The letter b
  // belongs to entries 1, 27 and so on up to 235, which makes 10.
  EXPECT_EQ(FNCConsoleLog::searchResultOfLog(many, "APP[42]: BBB").size(), 10u);
  EXPECT_EQ(FNCConsoleLog::logs(), "");
}

}  // namespace
}  // namespace fennic::testing
