// The crash reporter end to end: a child program that starts the SDK as the application does and
// crashes, the loopback report service, and the next starts of the child on the same root.
#include "aegiron_build_paths.h"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/crash/tests/CrashChildProcess.h"
#include "peers/reportserver/testing/ReportServer.h"
#include "platform/testing/TempFolder.h"
#include "platform/value/Value.h"

namespace fennic {
namespace {

using platform::Value;
constexpr const char* kChild = FNC_CRASH_CHILD;

// A missing file reads as an empty string, so a child that wrote nothing fails the text checks
// instead of stopping the test program.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A value that is not a string comes back as its description in angle brackets. It then differs
// from the expected text, and the failure message shows what was really there.
std::string str(const Value& v) { return v.asString() ? *v.asString() : "<" + v.description() + ">"; }
// Anything that is not an array counts as 0, so a missing list fails a size check cleanly.
size_t count(const Value& v) { return v.asArray() ? v.asArray()->size() : 0; }

// One run of the child program. Runs with the same name share a root, which is how a second run
// finds what the first one stored; the run number keeps their output apart, as in "1.stdout" and
// "2.stdout". status has a meaning only once ended is true.
struct Child {
  std::string root, mode;
  int run = 0;
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  std::string file(const char* what) const { return root + "/" + std::to_string(run) + "." + what; }
  std::string out() const { return readAll(file("stdout")); }
  std::string err() const { return readAll(file("stderr")); }
};

// One server serves the whole suite, while each test gets its own folder for the children. Request
// numbers and the answer script carry over from test to test, so a test sets its script first and
// notes the request count before the runs it wants to look at.
class CrashEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serverDir_ = platform::testing::makeTempFolder("fennic-e2e-server");
    ASSERT_FALSE(serverDir_.empty());
    auto started = reportserver::ReportServer::start(reportserver::buildOptions(serverDir_));
    ASSERT_TRUE(started) << started.error().description();
    // Ownership passes to the raw static pointer, and TearDownTestSuite() deletes it.
    server_ = std::move(started.value()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(serverDir_);
  }
  void SetUp() override {
    // Stops the test when the suite's setup failed, before the null server is used.
    ASSERT_TRUE(server_);
    // Child processes inherit this limit, so their deliberate crashes leave no core files behind.
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    top_ = platform::testing::makeTempFolder("fennic-e2e");
    ASSERT_FALSE(top_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(top_); }

  // Using the same name with the next run number stands for the next start of the same
  // application, because the root folder is the same. The thread count is handed to the child as
  // --threads.
  Child start(const std::string& name, const std::string& mode, int run, int threads = 2) {
    Child c{top_ + "/" + name, mode, run};
    std::filesystem::create_directories(c.root);
    c.pid = testing::spawnCrashChild(kChild,
                                     {"--root", c.root, "--mode", mode, "--threads", std::to_string(threads), "--sdk",
                                      "1", "--report-host", server_->hostAndPort(), "--ca", server_->caFile()},
                                     c.file("stdout"), c.file("stderr"));
    // An EXPECT is used because the ASSERT macros return without a value, which a function
    // returning a Child does not allow.
    EXPECT_GT(c.pid, 0);
    return c;
  }

  static void wait(Child& c, std::chrono::seconds limit) { c.ended = testing::waitCrashChild(c.pid, c.status, limit); }

  // A good run ends by itself with code 0 and has printed IDLE. The 25 s leave room for the stored
  // reports, which go out 3 s after the start. A failed ASSERT in here leaves this helper but not
  // the calling test.
  static void expectIdle(Child& c) {
    wait(c, std::chrono::seconds(25));
    ASSERT_TRUE(c.ended) << "hung: " << c.root;
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status << "\n" << c.err();
    EXPECT_NE(c.out().find("IDLE"), std::string::npos) << c.out() << c.err();
  }

  // Every answered request from `from` (exclusive) on, grouped by the sender's device id.
  static std::map<std::string, std::vector<Value>> requestsByDevice(int from) {
    std::map<std::string, std::vector<Value>> out;
    // The total is read once, so requests that arrive later are left out. With from = 5 and a
    // total of 8, requests 6, 7 and 8 are collected.
    const int total = server_->requestCount();
    for (int n = from + 1; n <= total; ++n) {
      // Blocks until the request is answered, so the script in force must be one that gives
      // answers.
      Value r = server_->waitAnswered(n);
      // Children run side by side against one server; the device id is what tells their requests
      // apart.
      out[str(r["request"]["deviceId"])].push_back(r);
    }
    return out;
  }
  // Commands are compared as text: "631" is the crash upload and "641" the summary sent at a cold
  // start.
  static std::vector<Value> withCommand(const std::vector<Value>& requests, const char* cmd) {
    std::vector<Value> out;
    for (const auto& r : requests)
      if (str(r["headers"]["cmd"]) == cmd) out.push_back(r);
    return out;
  }
  // The device id the child printed.
  static std::string deviceOf(const Child& c) {
    const std::string out = c.out();
    const size_t at = out.find("DEVICE ");
    if (at == std::string::npos) return std::string();
    // "DEVICE " has 7 characters. For "DEVICE ab12" with the line break at 11, the result is 11 -
    // 0 - 7 = 4 characters from position 7, "ab12".
    return out.substr(at + 7, out.find('\n', at) - at - 7);
  }

  static inline reportserver::ReportServer* server_ = nullptr;
  static inline std::string serverDir_;
  std::string top_;
};

// The pointer leads into the report's own list, so it is valid only while that report lives. Null
// means no list or no attachment of that name.
const Value* attachmentNamed(const Value& report, const std::string& name) {
  const platform::Array* list = report["attaches"].asArray();
  if (!list) return nullptr;
  for (const auto& a : *list)
    if (str(a["fileName"]) == name) return &a;
  return nullptr;
}

// Works in three rounds over the same roots: crash with the service dropping requests, start again
// with it accepting, then start once more and expect silence. The children of a round are all
// started before the first is waited for, so the waits overlap.
TEST_F(CrashEndToEnd, EachCrashReachesTheServiceAtTheNextStartAndOnlyOnce) {
  struct Case {
    const char* mode;
    int signal;
    const char* name;
    // Null where the message is not compared.
    const char* reason;
    const char* site;  // the function the report's call stack must name
  } cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "fnc_test_crash_site_segv"},
      {"abort", SIGABRT, "SIGABRT", nullptr, "fnc_test_crash_site_abort"},
      {"cxx", SIGABRT, "std::runtime_error", "boom", "fnc_test_throw_site"},
      {"two", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "fnc_test_crash_site_segv"},
      {"nsexc", SIGABRT, "NSInvalidArgumentException", "an argument was refused", "fnc_test_raise_site"},
      // Aborts and faults away from the main thread, a terminate without an exception, the other
      // fault kinds, stack overflows, and crashes where the second phase meets the crashed
      // thread's queue or comes while the SDK is still starting.
      {"abort-thread", SIGABRT, "SIGABRT", nullptr, "fnc_test_crash_site_abort"},
      {"abort-queue", SIGABRT, "SIGABRT", nullptr, "fnc_test_crash_site_abort"},
      {"segv-queue", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "fnc_test_crash_site_segv"},
      {"terminate", SIGABRT, "SIGABRT", nullptr, "fnc_test_crash_site_terminate"},
      {"cxx-int", SIGABRT, "int", "42", "fnc_test_throw_site"},
      {"fpe", SIGFPE, "SIGFPE", "FPE_INTDIV", "fnc_test_crash_site_fpe"},
      {"ill", SIGILL, "SIGILL", "ILL_ILLOPN", "fnc_test_crash_site_ill"},
      {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR", "fnc_test_crash_site_bus"},
      {"overflow-main", SIGSEGV, "SIGSEGV", nullptr, "fnc_test_recurse"},
      {"overflow-worker", SIGSEGV, "SIGSEGV", nullptr, "fnc_test_recurse"},
      {"kv-segv", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "fnc_test_crash_site_segv"},
  };
  // At crash time the service is unreachable in effect: every request is dropped.
  ASSERT_TRUE(server_->setScript("[]", "\"drop\""));
  std::map<std::string, Child> crashed;
  // Three worker threads are asked for; the check of parked threads below relies on this number.
  for (const auto& c : cases) crashed[c.mode] = start(c.mode, c.mode, 1, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Child& child = crashed[c.mode];
    // The live upload's wait (2 s) and the abort timer (5 s) bound the run.
    wait(child, std::chrono::seconds(12));
    ASSERT_TRUE(child.ended) << "the child hung\n" << child.err();
    EXPECT_NE(child.out().find("READY"), std::string::npos) << child.err();
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status << "\n" << child.err();
    // The process must end by the signal of its own crash, so handling the crash must not change
    // how the run ends. The uncaught exceptions end in SIGABRT.
    EXPECT_EQ(WTERMSIG(child.status), c.signal) << child.err();
  }

  // The next start: the service accepts; the stored report goes out 3 s after the start.
  ASSERT_TRUE(server_->setScript("[]", "\"accept\""));
  // Taken after every crashed child has ended, so the dropped requests of the first round stay out
  // of the count.
  const int before = server_->requestCount();
  std::map<std::string, Child> next;
  // Mode "none" starts the child on the crashed run's root without a new crash.
  for (const auto& c : cases) next[c.mode] = start(c.mode, "none", 2);
  for (const auto& c : cases) expectIdle(next[c.mode]);

  auto byDevice = requestsByDevice(before);
  std::map<std::string, std::string> deviceOfRoot;
  for (const auto& c : cases) deviceOfRoot[c.mode] = deviceOf(next[c.mode]);
  std::set<std::string> expuids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each child sent its cold-start summary and one crash upload with exactly one report.
    ASSERT_FALSE(deviceOfRoot[c.mode].empty()) << next[c.mode].out();
    const auto& requests = byDevice[deviceOfRoot[c.mode]];
    auto summaries = withCommand(requests, "641");
    ASSERT_GE(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["package"]["list"].at(count(summaries[0]["package"]["list"]) - 1)["startType"].int64Value(), 1);
    auto uploads = withCommand(requests, "631");
    // More than one upload would mean that the same start sent its stored reports twice.
    ASSERT_EQ(uploads.size(), 1u);
    const Value& r = uploads[0];
    EXPECT_TRUE(r["valid"].boolValue()) << r["errors"].description();
    ASSERT_EQ(count(r["package"]["list"]), 1u);
    const Value& report = r["package"]["list"].at(0);
    EXPECT_EQ(str(report["type"]), "100");
    EXPECT_EQ(str(report["expName"]), c.name);
    if (c.reason) {
      EXPECT_EQ(str(report["expMessage"]), c.reason);
    }
    // insert() reports false for an id that is already in the set, so two cases sharing a report
    // id fail here.
    EXPECT_TRUE(expuids.insert(str(report["expuid"])).second);
    EXPECT_FALSE(str(report["crashThread"]).empty());
    // Three workers plus at least one more thread make 4.
    EXPECT_GE(report["allStacks"].asDictionary() ? report["allStacks"].asDictionary()->size() : 0u, 4u);
    const std::string stack = str(report["callStack"]);
    const std::string mode = c.mode;
    if (c.site) {
      EXPECT_NE(stack.find(c.site), std::string::npos) << stack;
    }
    if (mode == "segv" || mode == "two") {
      EXPECT_EQ(str(report["expAddr"]), "0x0000000000000010");
      EXPECT_NE(stack.find("fnc_test_crash_site_segv"), std::string::npos) << stack;
      // A worker counts when its key holds " worker-" and its stack shows the park function, so
      // this checks both the thread names and the symbols of threads that did not crash.
      int parked = 0;
      for (const auto& [key, value] : *report["allStacks"].asDictionary())
        if (str(key).find(" worker-") != std::string::npos && str(value).find("fnc_test_worker_park") != std::string::npos)
          ++parked;
      EXPECT_EQ(parked, 3);
      bool child = false;
      for (const auto& lib : *report["libInfos"].asArray())
        if (str(lib["name"]) == "fnc_crash_child") {
          child = true;
          EXPECT_EQ(str(lib["UUID"]).size(), 40u);
          // rfind() with position 0 can match only at the start, which makes this a test for the
          // prefix "0x".
          EXPECT_EQ(str(lib["valueMap"]["A39"]).rfind("0x", 0), 0u);
        }
      EXPECT_TRUE(child);
      const std::string state = str(report["valueMap"]["A35"]);
      EXPECT_NE(state.find("crashed with ARM Thread State (64-bit):"), std::string::npos) << state;
      size_t registers = 0;
      // Each register is printed with ":0x" before its value. Moving one position past each match
      // counts every occurrence once.
      for (size_t at = 0; (at = state.find(":0x", at)) != std::string::npos; ++at) ++registers;
      EXPECT_EQ(registers, 21u);
    }
    if (mode == "cxx") {
      EXPECT_NE(stack.find("fnc_test_throw_site"), std::string::npos) << stack;
    }
    if (c.signal == SIGABRT && std::string(c.name) != "SIGABRT") {
      // An exception's report has no fault address, in one form however it was stored.
      EXPECT_EQ(str(report["expAddr"]), "") << mode;
    }
    // The live report was stored with what it carries: the crash text and the breadcrumbs.
    if (const Value* log = attachmentNamed(report, "crash.log")) {
      // A report without this attachment is accepted; one that has it must carry the full crash
      // text and the log file beside it.
      const std::string text = str((*log)["data"]["text"]);
      EXPECT_NE(text.find("Exception Type: " + std::string(c.name)), std::string::npos) << text;
      EXPECT_NE(text.find("TRELM APP KEY: 3c04be1f58\n"), std::string::npos);
      EXPECT_NE(text.find("\nBinary Images:\n"), std::string::npos);
      EXPECT_TRUE(attachmentNamed(report, "vospellog.txt"));
      EXPECT_FALSE(attachmentNamed(report, "consolelog.txt"));
    }
  }

  // A third start: the reports were accepted, nothing is sent again.
  const int third = server_->requestCount();
  std::map<std::string, Child> again;
  for (const auto& c : cases) again[c.mode] = start(c.mode, "none", 3);
  for (const auto& c : cases) expectIdle(again[c.mode]);
  // Other requests, such as start summaries, are allowed in this round; just the crash uploads
  // must be absent.
  for (const auto& [device, requests] : requestsByDevice(third)) EXPECT_EQ(withCommand(requests, "631").size(), 0u);
}

// The crash files under a child's root.
std::vector<std::string> crashFilesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("fennic-data-RawCrash-", 0) == 0 || name == "fennic-data-CrashData") out.push_back(name);
  }
  return out;
}

// The crash comes while the SDK is still starting, so the next start has two valid outcomes: it
// sends the report, or it is held off and the report stays on disk. The checks on the first run
// hold for both.
TEST_F(CrashEndToEnd, ACrashWhileTheSdkStartsEndsByItsSignalAndKeepsItsReport) {
  ASSERT_TRUE(server_->setScript("[]", "\"drop\""));
  Child c = start("early", "early-segv", 1);
  wait(c, std::chrono::seconds(12));
  ASSERT_TRUE(c.ended) << c.err();
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status << "\n" << c.err();
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV) << c.err();
  EXPECT_NE(c.err().find("[Fennic] Fatal signal(11) raised."), std::string::npos) << c.err();
  // Proves that the crash left something on disk before the second start, so a report missing
  // later was lost by that start and not by the crash.
  EXPECT_FALSE(crashFilesUnder(c.root).empty());
  // The next start sends the report; or, when the crash came before the start had marked itself
  // done, the SDK's own protection holds that start off (for a day) and the report stays on disk.
  ASSERT_TRUE(server_->setScript("[]", "\"accept\""));
  const int before = server_->requestCount();
  Child n = start("early", "none", 2);
  // expectIdle() is not used, because a start that is held off need not print IDLE.
  wait(n, std::chrono::seconds(25));
  ASSERT_TRUE(n.ended);
  if (n.err().find("will not start sdk this time!") != std::string::npos) {
    EXPECT_FALSE(crashFilesUnder(c.root).empty());
    return;
  }
  EXPECT_TRUE(WIFEXITED(n.status) && WEXITSTATUS(n.status) == 0) << n.err();
  // The temporary map lives until the end of the statement and withCommand() returns copies, so
  // uploads stays valid.
  auto uploads = withCommand(requestsByDevice(before)[deviceOf(n)], "631");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(count(uploads[0]["package"]["list"]), 1u);
  const Value& report = uploads[0]["package"]["list"].at(0);
  EXPECT_EQ(str(report["expName"]), "SIGSEGV");
  EXPECT_NE(str(report["callStack"]).find("fnc_test_crash_site_segv"), std::string::npos) << str(report["callStack"]);
}

TEST_F(CrashEndToEnd, AnUploadAcceptedAtCrashTimeIsNotSentAgain) {
  ASSERT_TRUE(server_->setScript("[]", "\"accept\""));
  // Taken before the crash, so the uploads of both the crashing run and the next start are looked
  // at together.
  const int before = server_->requestCount();
  Child c = start("live", "segv", 1);
  wait(c, std::chrono::seconds(12));
  ASSERT_TRUE(c.ended && WIFSIGNALED(c.status)) << c.err();
  Child n = start("live", "none", 2);
  expectIdle(n);
  std::map<std::string, int> seen;
  for (const auto& [device, requests] : requestsByDevice(before))
    for (const auto& r : withCommand(requests, "631")) {
      // The service's own list of repeated reports must be empty as well.
      EXPECT_EQ(count(r["duplicates"]), 0u) << r["duplicates"].description();
      for (const auto& report : *r["package"]["list"].asArray()) ++seen[str(report["expuid"])];
    }
  // One id seen once means that the report arrived exactly one time over both runs, whichever of
  // them delivered it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->second, 1);
}

TEST_F(CrashEndToEnd, AnAnswerDelayedPastTheCrashLeavesTheReportForTheNextStart) {
  ASSERT_TRUE(server_->setScript("[]", "\"delay:8\""));
  // The number the next request will get. With 7 requests so far the live upload is request 8 or
  // later.
  const int first = server_->requestCount() + 1;
  Child c = start("delayed", "segv", 1);
  wait(c, std::chrono::seconds(12));
  // The run has to end by the crash's own signal although no answer came.
  ASSERT_TRUE(c.ended && WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV) << c.err();
  // The live upload is waited for about 2 s, never for the answer: the run ended while every
  // request it made still waited for the server's answer.
  ASSERT_GE(server_->waitRequests(first), first) << "no live upload";
  for (int n = first; n <= server_->requestCount(); ++n)
    EXPECT_EQ(str(server_->request(n)["answer"]["state"]), "pending") << "request " << n << " was answered first";
  ASSERT_TRUE(server_->setScript("[]", "\"accept\""));
  // Counted after the delayed requests, so that the next start's upload is the only one examined.
  const int before = server_->requestCount();
  Child n = start("delayed", "none", 2);
  expectIdle(n);
  auto uploads = withCommand(requestsByDevice(before)[deviceOf(n)], "631");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(count(uploads[0]["package"]["list"]), 1u);
  EXPECT_EQ(str(uploads[0]["package"]["list"].at(0)["expName"]), "SIGSEGV");
}

TEST_F(CrashEndToEnd, ACrashBeforeTheResendCarriesTheEarlierReports) {
  // The first run crashes while nothing reaches the service; the second crashes at once after its
  // start, long before its 3 s re-send: its own live upload carries the first run's report.
  ASSERT_TRUE(server_->setScript("[]", "\"drop\""));
  // The folder name also occurs in another test, but top_ is new for each test, so nothing is
  // shared.
  Child first = start("early", "segv", 1);
  wait(first, std::chrono::seconds(12));
  ASSERT_TRUE(first.ended && WIFSIGNALED(first.status)) << first.err();
  ASSERT_TRUE(server_->setScript("[]", "\"accept\""));
  const int before = server_->requestCount();
  // The second run crashes with a different signal, which lets the two reports be told apart by
  // name.
  Child second = start("early", "abort", 2);
  wait(second, std::chrono::seconds(12));
  ASSERT_TRUE(second.ended && WIFSIGNALED(second.status)) << second.err();
  // The child prints its device id before it crashes, so the id can be read from the output of a
  // run that ended by a signal.
  const std::string device = deviceOf(second);
  auto uploads = withCommand(requestsByDevice(before)[device], "631");
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> names;
  for (const auto& report : *uploads[0]["package"]["list"].asArray()) names.push_back(str(report["expName"]));
  // The order matters as well: the stored report of the earlier run comes first and the new one
  // last, oldest to newest by crash time.
  EXPECT_EQ(names, (std::vector<std::string>{"SIGSEGV", "SIGABRT"}));
}

// Covers exceptions the application reports itself: the process goes on, and the uploads leave
// through the ordinary queue instead of the emergency path.
TEST_F(CrashEndToEnd, ReportedExceptionsGoOutWithTheirTypes) {
  ASSERT_TRUE(server_->setScript("[]", "\"accept\""));
  const int before = server_->requestCount();
  Child c = start("user", "user", 1);
  expectIdle(c);
  std::map<std::string, Value> byName;
  // Collected by name over all uploads, because the two reports may share one package or come in
  // separate ones.
  for (const auto& [device, requests] : requestsByDevice(before))
    for (const auto& r : withCommand(requests, "631"))
      for (const auto& report : *r["package"]["list"].asArray()) byName[str(report["expName"])] = report;
  ASSERT_EQ(byName.size(), 2u);
  const Value& script = byName["ScriptError"];
  // Category 5 gives "107", the script type; the "102" further down is what the categories without
  // a type of their own get.
  EXPECT_EQ(str(script["type"]), "107");
  EXPECT_EQ(str(script["expMessage"]), "undefined is not a function");
  EXPECT_EQ(str(script["callStack"]), "0 app script + 1");
  EXPECT_EQ(str(script["userMap"]["page"]), "home");
  // Expected because the run set no user id.
  EXPECT_EQ(str(script["userid"]), "Unknown");
  EXPECT_TRUE(attachmentNamed(script, "vospellog.txt"));
  EXPECT_TRUE(attachmentNamed(script, "meminfo.txt"));
  // The job for a user exception is marked crashed like that of a real crash, so this shows that
  // the crash text depends on more than that mark.
  EXPECT_FALSE(attachmentNamed(script, "crash.log"));
  EXPECT_EQ(str(script["valueMap"]["A36"]), "0");
  const Value& error = byName["NSError(D:7)"];
  EXPECT_EQ(str(error["type"]), "102");
  EXPECT_EQ(str(error["expMessage"]), "refused");
}

}  // namespace
}  // namespace fennic
