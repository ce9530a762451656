// Upload jobs against the loopback report service, which reads every request with a reader of its
// own: what a 631 and a 641 request carry, and how each kind of answer ends the job.
#include <gtest/gtest.h>

#include <filesystem>

#include "crashreport/core/FNCConstants.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/logic/tests/UploadFixture.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/log/Log.h"

using namespace fennic;
using namespace fennic::testing;
using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace {

class FNCUploadTest : public UploadFixture {};

Data text(std::string_view s) { return Data(s.begin(), s.end()); }

// The end address has no field of its own here: it travels in valueMap under A39. Architecture and
// version are the same for each image.
std::shared_ptr<FNCAppInfo> image(std::string name, std::string uuid, std::string base, std::string end) {
  auto i = FNCAppInfo::object();
  i->name = std::move(name);
  i->arch = "x86_64";
  i->UUID = std::move(uuid);
  i->baseAddr = std::move(base);
  i->ver = "1.0";
  i->valueMap = Dictionary{{"A39", end}};
  return i;
}

// A report with every field set.
std::shared_ptr<FNCExceptionUpload> fullReport(const std::string& expuid) {
  auto r = FNCExceptionUpload::object();
  r->type = "100";
  r->crashTime = 1700000000123;
  r->expName = "SIGSEGV";
  r->expMessage = "SEGV_MAPERR";
  r->expAddr = "0x0000000000000010";
  r->crashThread = "0 main";
  r->callStack = "0   Aegiron  0x0000000000401000 main + 16";
  r->allStacks = Dictionary{{"0main", "0 Aegiron 0x1 main"}, {"1worker-1", "0 Aegiron 0x2 park"}};
  r->expuid = expuid;
  r->session = FNCAppSession::object();
  r->session->sessionId = "1700000000000";
  r->session->events = Array{Value("launch")};
  r->crashCount = 3;
  r->userid = "Unknown";
  r->deviceId = "DEVICE-1";
  r->appInfo = image("Aegiron", "0123ABCD", "0x0000000000400000", "0x0000000000500000");
  r->libInfos = arrayOf(std::vector<std::shared_ptr<FNCAppInfo>>{
      image("libc.so.6", "AA", "0x00007f0000000000", "0x00007f0000100000"),
      image("libstdc++.so.6", "BB", "0x00007f1000000000", "0x00007f1000200000")});
  r->plugins = arrayOf(std::vector<std::shared_ptr<FNCAppInfo>>{image("plugin", "CC", "0x1", "0x2")});
  auto attach = [](std::string name, std::string_view body) {
    auto a = FNCAttachment::object();
    a->type = 11;
    a->fileName = std::move(name);
    a->data = text(body);
    return a;
  };
  // Two attachments of one type, so the test can tell them apart by name, body and position. The
  // second body holds two Chinese characters of three UTF-8 bytes each, so its byte count differs
  // from its character count.
  r->attaches = arrayOf(std::vector<std::shared_ptr<FNCAttachment>>{attach("crash.log", "Process: Aegiron\n"),
                                                                    attach("vospellog.txt", "11-02 10:00:00.000 [ 主页 ] WillAppear")});
  r->valueMap = Dictionary{{"A35", "Thread 0 crashed with ARM Thread State (64-bit):"}, {"F01", "1"}};
  r->userMap = Dictionary{{"C03_k", "v"}};
  r->gatewayIp = "10.20.30.40";
  // A zero is still sent: the crash test expects an integer 0 back.
  r->coldStart = 0;
  return r;
}

// An empty vector gives a package with an empty list, which the jobs treat differently from a null
// package.
std::shared_ptr<FNCExceptionUploadPackage> packageOf(std::vector<std::shared_ptr<FNCExceptionUpload>> reports) {
  auto p = FNCExceptionUploadPackage::object();
  p->list = arrayOf(reports);
  return p;
}

// A value that is missing or not a string comes back in angle brackets. It cannot equal the
// expected text, and the failure message shows what arrived: a number 4 does not pass for "4".
std::string str(const Value& v) { return v.asString() ? *v.asString() : "<" + v.description() + ">"; }

// Sends one crash report through a whole job and reads it back as the service decoded it, from the
// headers inwards to the attachments and the raw bytes. The session and the strategy time are
// stored first, since the request takes both from the store.
TEST_F(FNCUploadTest, CrashRequestCarriesEveryFieldAsTheServiceReadsIt) {
  store_->saveValue(Value("S-1"), std::string(FNCTemporaryValueSessionId));
  store_->persistValue(Value(int64_t(1700000000555)), std::string(FNCPersistentStrategyUpdateTime));
  auto report = fullReport("EXP-ALL-FIELDS");
  auto job = crashJob(packageOf({report}));
  run(job);
  EXPECT_EQ(errorText(*job), "");
  EXPECT_FALSE(job->requestData());  // the bytes went into the request
  Value r = request(1);
  ASSERT_FALSE(r.isNull());
  EXPECT_TRUE(r["valid"].boolValue()) << r["errors"].description();
  EXPECT_EQ(r["lint"].asArray() ? r["lint"].asArray()->size() : 0u, 0u) << r["lint"].description();

  // The nine header fields and the TLS mark, form-decoded by the service.
  const Value& h = r["headers"];
  EXPECT_EQ(str(h["platformId"]), "4");
  EXPECT_EQ(str(h["prodId"]), kAppId);
  EXPECT_EQ(str(h["cmd"]), "631");
  EXPECT_EQ(str(h["appVer"]), "1.0.1.7");
  EXPECT_EQ(str(h["bundleId"]), "com.veltrano.Aegiron");
  EXPECT_EQ(str(h["sdkVer"]), "2.5.2.1");
  EXPECT_EQ(str(h["model"]), device_->hardwareModel());
  EXPECT_EQ(str(h["os"]), device_->fullSystemVersion());
  // The stored strategy time appears twice: as text in this header and as a number in the request
  // package below.
  EXPECT_EQ(str(h["strategylastUpdateTime"]), "1700000000555");
  EXPECT_EQ(str(h["tls"]), "1");

  // The envelope and the request package.
  const Value& env = r["envelope"];
  EXPECT_EQ(str(env["sServantName"]), "WexoServer");
  EXPECT_EQ(str(env["sFuncName"]), "sync");
  EXPECT_EQ(env["iVersion"].int64Value(), 2);
  const Value& pkg = r["request"];
  EXPECT_EQ(pkg["cmd"].int64Value(), 631);
  EXPECT_EQ(str(pkg["deviceId"]), device_->deviceIdentifier());
  EXPECT_EQ(str(pkg["sessionId"]), "S-1");
  EXPECT_EQ(pkg["strategylastUpdateTime"].int64Value(), 1700000000555);
  EXPECT_EQ(str(pkg["apn"]), "wifi");
  EXPECT_EQ(str(pkg["reserved"]["A56"]), device_->hardwareFingerPrint());
  EXPECT_EQ(str(pkg["reserved"]["D3"]), "Aegiron 安全");

  // The report, every field.
  const Value& got = r["package"]["list"].at(0);
  // The expected values keep their kind, text or int64_t, and the loop names the field and prints
  // what arrived, so one wrong field does not hide the others.
  struct Field {
    const char* name;
    Value want;
  } fields[] = {
      {"type", "100"}, {"crashTime", int64_t(1700000000123)}, {"expName", "SIGSEGV"}, {"expMessage", "SEGV_MAPERR"},
      {"expAddr", "0x0000000000000010"}, {"crashThread", "0 main"}, {"callStack", *report->callStack},
      {"expuid", "EXP-ALL-FIELDS"}, {"crashCount", int64_t(3)}, {"userid", "Unknown"}, {"deviceId", "DEVICE-1"},
      {"gatewayIp", "10.20.30.40"}, {"coldStart", int64_t(0)},
  };
  for (const auto& f : fields) EXPECT_EQ(got[f.name], f.want) << f.name << ": " << got[f.name].description();
  EXPECT_EQ(got["allStacks"], Value(*report->allStacks));
  EXPECT_EQ(got["valueMap"], Value(*report->valueMap));
  EXPECT_EQ(got["userMap"], Value(Dictionary{{"C03_k", "v"}}));
  EXPECT_EQ(str(got["session"]["sessionId"]), "1700000000000");
  EXPECT_EQ(got["session"]["events"], Value(Array{Value("launch")}));
  EXPECT_EQ(str(got["appInfo"]["UUID"]), "0123ABCD");
  EXPECT_EQ(str(got["appInfo"]["valueMap"]["A39"]), "0x0000000000500000");
  ASSERT_EQ(got["libInfos"].asArray()->size(), 2u);
  EXPECT_EQ(str(got["libInfos"].at(1)["name"]), "libstdc++.so.6");
  EXPECT_EQ(str(got["plugins"].at(0)["baseAddr"]), "0x1");
  ASSERT_EQ(got["attaches"].asArray()->size(), 2u);
  EXPECT_EQ(got["attaches"].at(0)["type"].int64Value(), 11);
  EXPECT_EQ(str(got["attaches"].at(0)["fileName"]), "crash.log");
  EXPECT_EQ(str(got["attaches"].at(0)["data"]["text"]), "Process: Aegiron\n");
  EXPECT_EQ(str(got["attaches"].at(1)["data"]["text"]), "11-02 10:00:00.000 [ 主页 ] WillAppear");

  // The raw body: the length prefix is the size, and the empty context and status close it.
  Data body = server_->body(base_ + 1);
  // Four bytes of prefix and four closing bytes are read below, so a shorter body has to stop the
  // test here.
  ASSERT_GT(body.size(), 8u);
  // The prefix is big-endian and counts itself: a body of 300 bytes starts with 00 00 01 2C, which
  // is 256 + 44.
  EXPECT_EQ((size_t(body[0]) << 24 | size_t(body[1]) << 16 | size_t(body[2]) << 8 | body[3]), body.size());
  EXPECT_EQ(Data(body.end() - 4, body.end()), Data({0x98, 0x0C, 0xA8, 0x0C}));
}

// The analytics counterpart: a package of summaries instead of reports, sent as command 641. The
// package and its summary each have a valueMap with keys of its own, so neither can stand in for
// the other.
TEST_F(FNCUploadTest, AnalyticsRequestCarriesItsSummaries) {
  auto summary = FNCSummaryInfo::object();
  summary->startTime = 1700000000000;
  summary->startType = 2;
  summary->userId = "Unknown";
  summary->proceName = "Aegiron";
  summary->sessionId = "1700000000000";
  summary->valueMap = Dictionary{{"F02", "12"}, {"F07", "1"}};
  summary->gatewayIp = "10.0.0.1";
  summary->coldStart = 0;
  auto package = FNCUserInfoPackage::object();
  package->type = 2;
  package->proceName = "Aegiron";
  package->deviceId = "DEVICE-1";
  package->list = arrayOf(std::vector<std::shared_ptr<FNCSummaryInfo>>{summary});
  package->valueMap = Dictionary{{"F03", "3"}};
  auto job = analyticsJob(package);
  run(job);
  Value r = request(1);
  EXPECT_TRUE(r["valid"].boolValue()) << r["errors"].description();
  EXPECT_EQ(str(r["headers"]["cmd"]), "641");
  EXPECT_EQ(r["request"]["cmd"].int64Value(), 641);
  const Value& p = r["package"];
  EXPECT_EQ(p["type"].int64Value(), 2);
  EXPECT_EQ(str(p["proceName"]), "Aegiron");
  EXPECT_EQ(p["valueMap"], Value(Dictionary{{"F03", "3"}}));
  const Value& s = p["list"].at(0);
  EXPECT_EQ(s["startTime"].int64Value(), 1700000000000);
  EXPECT_EQ(s["startType"].int64Value(), 2);
  EXPECT_EQ(s["valueMap"], Value(Dictionary{{"F02", "12"}, {"F07", "1"}}));
  EXPECT_EQ(s["coldStart"].int64Value(), 0);
  EXPECT_EQ(str(s["gatewayIp"]), "10.0.0.1");
}

// How each answer of the service ends a crash job.
TEST_F(FNCUploadTest, EachAnswerEndsTheJobAsTheServiceMeantIt) {
  // One row is one scripted answer with the error text, the fate of the report's file and the
  // value of reported that must follow. In these rows the file is kept exactly when there is an
  // error. A refusal or an unreadable packet sets reported to 0, while an answer turned down for
  // its identifier, status or body length leaves it at -1.
  struct Case {
    const char* entry;
    std::string error;  // "" for success
    bool fileKept;
    int reported;       // -1 never told
  } cases[] = {
      {R"("accept-nstat")", "", false, 1},
      {R"("accept")", "", false, 1},
      {R"("refuse")", "server response result not valid 1", true, 0},
      {R"({"answer": "refuse", "result": -3})", "server response result not valid -3", true, 0},
      {R"("no-ident")", "Response Data invalid : empty server identifier", true, -1},
      {R"("wrong-ident")", "Response Data invalid : invalid server identifier name", true, -1},
      {R"({"answer": "accept", "ident": "fennic"})", "", false, 1},
      {R"({"answer": "accept", "ident": "fennicx/1.0"})", "Response Data invalid : invalid server identifier name", true, -1},
      {R"("status-500")", "Response Data invalid", true, -1},
      {R"("short-body")", "Response Data invalid", true, -1},
      {R"("bad-packet")", "Error While Parsing ResponseData", true, 0},
  };
  // The identifier must match as a whole name: fennic passes without a version, while fennicx/1.0
  // is refused although it begins with the same letters. A refusal without a result of its own
  // shows 1 in the error text, and one scripted with -3 shows -3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each entry is already JSON, a quoted word or an object, so brackets alone make it a script
    // of one answer.
    ASSERT_TRUE(server_->setScript(std::string("[") + c.entry + "]"));
    auto job = crashJob(packageOf({fullReport(std::string("E-") + c.entry)}));
    run(job);
    EXPECT_EQ(errorText(*job), c.error);
    // Persisting succeeds in each case, whatever the answer turns out to be.
    EXPECT_EQ(job->persisted, 1);
    EXPECT_EQ(job->reported, c.reported);
    EXPECT_EQ(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash), c.fileKept);
    // A kept file would make the next case find a report it did not write. The wait lets the
    // deletion finish first.
    store_->deleteAllCrashFiles();
    store_->waitForFileOperations();
  }
}

// One accepted answer brings four side values; three go to the store and the identity goes to the
// device object.
TEST_F(FNCUploadTest, AcceptedAnswerStoresGatewayTimeDifferenceStatusAndIdentity) {
  ASSERT_TRUE(server_->setScript(R"([{"answer": "accept", "gatewayIp": "192.0.2.7", "status": "welcome",
                                     "oskel": "OSKEL-42", "timeDelta": 60000}])"));
  auto job = crashJob(packageOf({fullReport("E-keys")}));
  run(job);
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentGatewayIP)), "192.0.2.7");
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentResponseMessage)), "welcome");
  int64_t delta = store_->fetchValueForKey(std::string(FNCPersistentTimeDelta)).int64Value();
  // The script puts the difference at 60000 ms. The 10 s of slack on either side allow for the
  // time the exchange takes.
  EXPECT_GT(delta, 50000);  // the server's clock is a minute ahead of ours
  EXPECT_LT(delta, 70000);
  EXPECT_EQ(device_->oSKEL(), "OSKEL-42");
  // The identity is echoed in the next request.
  run(crashJob(packageOf({fullReport("E-keys-2")})));
  EXPECT_EQ(str(request(2)["request"]["oskel"]), "OSKEL-42");
}

// Tells which strategies were stored, and on which queue.
// Records each strategy it is told of, and whether the job being answered was still running then
// and the persistence queue free.
struct StrategyWatcher : FNCDataManagerKVOProtocol {
  void dataManagerNotifyValue(const Value& value, const std::string&) override {
    std::lock_guard g(mutex);
    strategies.push_back(value.objectAs<FNCWexoStrategy>());
    // The queue name has to be read inside the callback, on the thread that delivers it. A missing
    // job counts as false.
    duringJob.push_back(job && job->isExecuting() && !job->isFinished() &&
                        platform::dispatch::OperationQueue::current().name() != "com.veltrano.fennic.persistenceQueue");
  }
  std::mutex mutex;
  // Set by the test before each run and read in the callback; a notification would otherwise be
  // matched with the previous job.
  std::shared_ptr<FNCAbstractLogic> job;
  std::vector<std::shared_ptr<const FNCWexoStrategy>> strategies;
  std::vector<bool> duringJob;
};

// Two jobs in a row, each answered with a strategy: the first accepted, the second refused through
// result 1. The subscriber must hear of both while the job concerned is still running.
TEST_F(FNCUploadTest, StrategyIsStoredAndToldToItsSubscribersWhileTheJobRuns) {
  auto watcher = std::make_shared<StrategyWatcher>();
  store_->addSubscriber(watcher, std::string(FNCPersistentStrategy));
  ASSERT_TRUE(server_->setScript(R"([
      {"answer": "strategy", "enable": 0, "strategylastUpdateTime": 1700000001000, "eventRecordCount": 7,
       "eventTimeInterval": 30},
      {"answer": "strategy", "enable": 1, "strategylastUpdateTime": 1700000002000, "eventRecordCount": 8,
       "eventTimeInterval": 45, "httpsUrl": "http://downgraded/analytics/wexosync", "result": 1}])"));
  auto first = crashJob(packageOf({fullReport("E-s1")}));
  watcher->job = first;
  run(first);
  EXPECT_EQ(errorText(*first), "");
  EXPECT_FALSE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  auto stored = store_->fetchValueForKey(std::string(FNCPersistentStrategy)).objectAs<FNCWexoStrategy>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->enable, 0);
  EXPECT_EQ(store_->fetchValueForKey(std::string(FNCPersistentStrategyUpdateTime)).int64Value(), 1700000001000);
  EXPECT_EQ(store_->fetchValueForKey(std::string(FNCPersistentEventRecordCount)).int64Value(), 7);
  EXPECT_EQ(store_->fetchValueForKey(std::string(FNCPersistentEventTimeInterval)).int64Value(), 30);
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentHTTPURL)), "http://127.0.0.1/analytics/wexosync");
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentTLSURL)), "https://127.0.0.1/analytics/wexosync");
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentCrashTLSURL)), "https://127.0.0.1/analytics/wexosync");

  // A refusal that carries a strategy: the strategy counts, the file stays, the address of the wrong
  // scheme is left out; the next request names the new strategy's time.
  store_->persistValue(Value(), std::string(FNCPersistentTLSURL));
  auto second = crashJob(packageOf({fullReport("E-s2")}));
  watcher->job = second;
  run(second);
  EXPECT_EQ(errorText(*second), "server response result not valid 1");
  EXPECT_TRUE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  // The key was emptied before this run. Had the http address been taken for the TLS key it would
  // show here; an address left from the first strategy cannot blur the result.
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentTLSURL)), "");
  EXPECT_EQ(store_->fetchValueForKey(std::string(FNCPersistentEventRecordCount)).int64Value(), 8);
  // The second request was built before its own answer came, so it names the first strategy's time
  // and not 1700000002000.
  EXPECT_EQ(str(request(2)["headers"]["strategylastUpdateTime"]), "1700000001000");

  std::lock_guard g(watcher->mutex);
  ASSERT_EQ(watcher->strategies.size(), 2u);
  EXPECT_EQ(watcher->strategies[0]->enable, 0);
  EXPECT_EQ(watcher->strategies[1]->enable, 1);
  EXPECT_EQ(watcher->strategies[1]->eventTimeInterval, 45);
  EXPECT_EQ(watcher->duringJob, (std::vector<bool>{true, true}));
}

// A strategy payload that cannot be unpacked is dropped by itself: the upload still succeeds, the
// gateway address of the same answer is stored and the file goes.
TEST_F(FNCUploadTest, BrokenStrategiesAreRefusedAndTheRestOfTheAnswerStands) {
  for (const char* payload : {"gzip-only", "des-only", "garbage", "bomb"}) {
    SCOPED_TRACE(payload);
    ASSERT_TRUE(server_->setScript(std::string(R"([{"answer": "strategy", "enable": 0, "payload": ")") + payload +
                                   R"(", "gatewayIp": "198.51.100.1"}])"));
    auto job = crashJob(packageOf({fullReport(std::string("E-") + payload)}));
    run(job);
    EXPECT_EQ(errorText(*job), "");
    // Nothing clears the store between the rounds, so a payload let through in one would also show
    // in those after it.
    EXPECT_TRUE(store_->fetchValueForKey(std::string(FNCPersistentStrategy)).isNull());
    EXPECT_TRUE(store_->fetchValueForKey(std::string(FNCPersistentEventRecordCount)).isNull());
    EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentGatewayIP)), "198.51.100.1");
    EXPECT_FALSE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  }
}

TEST_F(FNCUploadTest, TransportErrorKeepsTheFileAndStopsRetriesOnlyWithoutNetwork) {
  for (unsigned state : {FNCReachabilityStateWiFi, FNCReachabilityStateNotReachable}) {
    SCOPED_TRACE(state);
    info_->setReachabilityState(state);
    ASSERT_TRUE(server_->setScript(R"(["drop"])"));
    auto job = crashJob(packageOf({fullReport("E-drop-" + std::to_string(state))}));
    run(job);
    ASSERT_TRUE(job->error());
    EXPECT_EQ(job->error()->domain, "NSURLErrorDomain");
    // On WiFi another try may help, so it stays allowed; with the network unreachable it does not.
    EXPECT_EQ(job->shouldRetry(), state != FNCReachabilityStateNotReachable);
    EXPECT_EQ(job->reported, -1);
    EXPECT_TRUE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  }
}

TEST_F(FNCUploadTest, NothingIsWrittenOrSentWithoutAPackageOrWithAnEmptyList) {
  // An empty list is a plain success with nothing to retry, while a null package is an error.
  // Neither leaves anything in the store.
  auto empty = crashJob(packageOf({}));
  run(empty);
  EXPECT_EQ(errorText(*empty), "");
  EXPECT_FALSE(empty->shouldRetry());
  auto none = crashJob(nullptr);
  run(none);
  EXPECT_EQ(errorText(*none), "no model to excute");
  EXPECT_EQ(empty->persisted, -1);
  EXPECT_TRUE(store_->fetchValueForKey(kExceptionsKey).isNull());
  // Persisted only: the file stays for a later job of its kind.
  auto later = crashJob(packageOf({fullReport("E-later")}));
  later->upload = false;
  run(later);
  EXPECT_EQ(errorText(*later), "");
  EXPECT_TRUE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  EXPECT_EQ(requestsOfThisTest(), 0);
  // Without a valid application identifier there are no request bytes.
  store_->saveValue(Value(""), std::string(FNCTemporaryValueAppId));
  auto noId = crashJob(packageOf({fullReport("E-noid")}));
  run(noId);
  EXPECT_EQ(errorText(*noId), "VellSerializer error nil data");
  EXPECT_EQ(requestsOfThisTest(), 0);
}

TEST_F(FNCUploadTest, EmergencyJobRunsWhileASlowUploadHoldsTheQueue) {
  // The first answer takes 3 s and the second is immediate. The emergency call waits at most 2 s,
  // so the slow upload is still open when the checks after it run.
  ASSERT_TRUE(server_->setScript(R"([{"answer": "delay", "seconds": 3, "then": "accept"}, "accept"])"));
  auto slow = analyticsJob([] {
    auto p = FNCUserInfoPackage::object();
    auto s = FNCSummaryInfo::object();
    s->startType = 1;
    p->list = arrayOf(std::vector<std::shared_ptr<FNCSummaryInfo>>{s});
    return p;
  }());
  // Its package is empty, but it is cancelled before its turn comes, which is what its error text
  // shows below.
  auto queued = analyticsJob(FNCUserInfoPackage::object());
  manager_->addLogic(slow);
  // Waiting for the request also makes sure that the slow job takes the first scripted answer and
  // leaves the second to the crash job.
  ASSERT_EQ(server_->waitRequests(base_ + 1), base_ + 1);  // the slow upload holds the queue's slot
  manager_->addLogic(queued);
  EXPECT_EQ(manager_->operationCount(), 2u);

  auto crash = crashJob(packageOf({fullReport("E-emergency")}));
  manager_->executeEmergencyLogic(crash);
  // The crash report went out and was accepted while the slow upload was still waiting.
  EXPECT_TRUE(crash->isFinished());
  EXPECT_EQ(errorText(*crash), "");
  EXPECT_FALSE(slow->isFinished());
  EXPECT_FALSE(manager_->enableAbortAction());
  EXPECT_EQ(manager_->qualityOfService(), FNCQualityOfServiceUserInteractive);
  EXPECT_EQ(crash->queuePriority(), FNCQueuePriorityVeryHigh);
  // The removal of the report's file may still be queued when the job is finished.
  store_->waitForFileOperations();
  EXPECT_FALSE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  Value r = request(2);
  EXPECT_EQ(str(r["package"]["list"].at(0)["expuid"]), "E-emergency");

  // The queued job was cancelled and ends without work once the slow one is done.
  ASSERT_TRUE(manager_->waitUntilAllFinished(platform::clock::seconds(30)));
  EXPECT_EQ(errorText(*slow), "");
  EXPECT_TRUE(queued->isCancelled());
  EXPECT_EQ(errorText(*queued), "Canceled before execution");
  EXPECT_EQ(queued->persisted, -1);
  EXPECT_EQ(requestsOfThisTest(), 2);
  // The slow job got 0 and the queued one 1; the emergency job draws on the same count.
  EXPECT_EQ(crash->logicNumber(), 2u);
}

TEST_F(FNCUploadTest, DebugLinesOfAJobNeverShowThePackagesIdentities) {
  store_->saveValue(Value("user-secret-31"), std::string(FNCTemporaryValueUserId));
  const std::string secrets[] = {device_->deviceIdentifier(), device_->hardwareFingerPrint(), "user-secret-31"};
  auto report = fullReport("E-log");
  report->deviceId = device_->deviceIdentifier();
  report->userid = "user-secret-31";
  platform::log::Capture log;
  // Debug lines have to be on, or the search below would find nothing for the wrong reason; the
  // check for the executeModel line proves they were captured.
  FNCConstants::enableDebugLog(true);
  auto job = crashJob(packageOf({report}));
  run(job);
  // The switch is static and would stay on for later tests, so it goes off before the checks.
  FNCConstants::enableDebugLog(false);
  EXPECT_EQ(errorText(*job), "");
  EXPECT_TRUE(log.contains("executeModel FNCExceptionUploadPackage of 1"));
  for (const std::string& secret : secrets) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(FNCUploadTest, ServiceSeesOneReportTwiceWhenTheFirstAnswerIsLost) {
  ASSERT_TRUE(server_->setScript(R"(["drop", "accept"])"));
  // Both jobs send this one object, so both requests carry the same expuid, which is how the
  // service knows the repeat.
  auto report = fullReport("E-twice");
  run(crashJob(packageOf({report})));
  // The lost answer counts as a failure, so the file stays although the service has read the
  // report.
  EXPECT_TRUE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
  run(crashJob(packageOf({report})));
  // The last request is the second upload (a client may have sent the dropped one twice).
  EXPECT_EQ(request(requestsOfThisTest())["duplicates"], Value(Array{Value("E-twice")}));
  EXPECT_FALSE(jobFileExists(kExceptionsKey, FNCPersistenceTypeCrash));
}

}  // namespace
