// Launch analytics against the loopback report service: cold and hot starts, the previous period,
// the upload rule, the stored summaries and a version change.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "crashreport/analytics/FNCAnalyticsManager.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/logic/tests/UploadFixture.h"
#include "platform/app/Lifecycle.h"
#include "platform/clock/Clock.h"

namespace fennic::testing {
namespace {

using platform::Value;

// Text comes back as it is; another kind of value comes back as its description in angle brackets.
// A field that holds a number where text is expected therefore fails the comparison instead of
// matching by its digits.
std::string str(const Value& v) { return v.asString() ? *v.asString() : "<" + v.description() + ">"; }

// A hot-start summary whose start time doubles as its session id, so the entries of a list can be
// told apart by startTime alone.
std::shared_ptr<FNCSummaryInfo> summary(int64_t start) {
  auto s = FNCSummaryInfo::object();
  s->startTime = start;
  s->startType = 2;
  s->coldStart = 0;
  s->sessionId = std::to_string(start);
  return s;
}

class Analytics : public UploadFixture {
 protected:
  // The base fixture goes first because dir_ and info_ come from it. The virtual clock is
  // installed before a module is enabled, so the time stamps come from the clock that the tests
  // advance.
  void SetUp() override {
    UploadFixture::SetUp();
    clock_ = std::make_shared<platform::clock::VirtualClock>();
    scoped_ = std::make_unique<platform::clock::ScopedClock>(clock_);
    defaults_ = platform::defaults::UserDefaults::atPath(dir_ + "/defaults.plist");
    ASSERT_TRUE(info_->enableModule());
  }
  // The scoped clock goes last, so the modules and the base fixture still stop under virtual time.
  // The null check serves tests that never call launch(), such as the one that builds a package
  // directly.
  void TearDown() override {
    if (analytics_) analytics_->disableModule();
    analytics_.reset();
    info_->disableModule();
    UploadFixture::TearDown();
    scoped_.reset();
  }
  // Makes a new manager but leaves enableModule to the caller. A second call stands for the next
  // launch of the application: the defaults and the fixture's environment carry over, while the
  // manager's own fields start afresh.
  std::shared_ptr<FNCAnalyticsManager> launch() {
    FNCAnalyticsEnvironment env;
    env.request = this->env();
    env.logicManager = manager_.get();
    env.center = &center_;
    env.defaults = defaults_;
    analytics_ = FNCAnalyticsManager::create(env);
    return analytics_;
  }
  // Waits until the module handed n summaries to jobs and the queue is idle.
  void settle(uint64_t n) {
    // Summaries are made on a global queue, so the job queue can be idle simply because nothing
    // has reached it yet; the count has to be awaited first. n counts from the creation of the
    // current manager.
    ASSERT_TRUE(eventually([&] { return analytics_->summariesStarted() >= n; }));
    ASSERT_TRUE(manager_->waitUntilAllFinished(platform::clock::seconds(30)));
    // Without this wait a file operation could still be pending when a test looks at the stored
    // package.
    store_->waitForFileOperations();
  }
  void post(std::string_view name) { center_.post(std::string(name)); }
  // Closes the open period and opens the next one a second later. The resignation is needed: an
  // activation while a period is open records nothing.
  void hotStart() {
    post(platform::app::kWillResignActive);
    post(platform::app::kDidResignActive);
    clock_->advance(std::chrono::seconds(1));
    post(platform::app::kDidBecomeActive);
  }
  void strategy(bool userInfo) {
    auto s = std::make_shared<FNCWexoStrategy>();
    s->enable = 1;
    s->enableUserInfo = userInfo ? 1 : 0;
    store_->saveValue(Value(platform::ObjectRef(s)), std::string(FNCPersistentStrategy));
  }
  void storeSummaries(int count, int64_t first) {
    auto package = FNCUserInfoPackage::object();
    package->type = 2;
    platform::Array list;
    // Stored newest first, so the job has to sort: count 55 and first 1000 give 1054 down to 1000.
    for (int i = count - 1; i >= 0; --i) list.emplace_back(platform::ObjectRef(summary(first + i)));
    package->list = std::move(list);
    storeJobFile(package, FNCPersistenceTypeAnalytics, kUserInfoKey);
  }
  int64_t now() { return FNCHelper::currentTimeStamp(); }

  std::shared_ptr<platform::clock::VirtualClock> clock_;
  std::unique_ptr<platform::clock::ScopedClock> scoped_;
  std::shared_ptr<platform::defaults::UserDefaults> defaults_;
  std::shared_ptr<FNCAnalyticsManager> analytics_;
};

TEST_F(Analytics, TheFirstLaunchUploadsAColdStartSummaryAtOnce) {
  launch()->enableModule();
  settle(1);
  ASSERT_EQ(requestsOfThisTest(), 1);
  Value r = request(1);
  EXPECT_TRUE(r["valid"].boolValue()) << r["errors"].description();
  EXPECT_EQ(str(r["headers"]["cmd"]), "641");
  const Value& p = r["package"];
  EXPECT_EQ(p["type"].int64Value(), 1);
  EXPECT_EQ(str(p["proceName"]), "Aegiron");
  // The size and the nine keys looked up below together pin the exact key set: an added key breaks
  // the count, a lost one the lookup.
  EXPECT_EQ(p["valueMap"].asDictionary()->size(), 9u);
  for (const char* key : {"A2", "A1", "A5", "A13", "A24", "A23", "F01", "C04_SDK_INFO", "productIdentify"})
    EXPECT_FALSE(p["valueMap"][key].isNull()) << key;
  ASSERT_EQ(p["list"].asArray()->size(), 1u);
  const Value& s = p["list"].at(0);
  EXPECT_EQ(s["startType"].int64Value(), 1);
  EXPECT_EQ(s["coldStart"].int64Value(), 1);
  EXPECT_EQ(str(s["userId"]), "Unknown");
  // A first launch has no earlier period to report, so the map is absent or empty.
  EXPECT_TRUE(s["valueMap"].isNull() || s["valueMap"].asDictionary()->empty());
  EXPECT_EQ(str(s["sessionId"]), std::to_string(s["startTime"].int64Value()));
  EXPECT_FALSE(jobFileExists(kUserInfoKey, FNCPersistenceTypeAnalytics));
}

TEST_F(Analytics, AHotStartCarriesThePreviousPeriod) {
  strategy(true);
  // The delta of 500 ms shifts the reported times but cancels out of the period's length.
  store_->saveValue(Value(int64_t(500)), std::string(FNCTimeDeltaKey));
  const int64_t a = now();
  launch()->enableModule();
  settle(1);
  clock_->advance(std::chrono::seconds(10));
  post(platform::app::kWillResignActive);
  post(platform::app::kDidResignActive);
  clock_->advance(std::chrono::seconds(30));
  post(platform::app::kDidBecomeActive);
  settle(2);
  post(platform::app::kDidBecomeActive);  // a period is open: nothing
  ASSERT_EQ(requestsOfThisTest(), 2);
  const Value second = request(2);
  const Value& s = second["package"]["list"].at(0);
  EXPECT_EQ(s["startType"].int64Value(), 2);
  EXPECT_EQ(s["coldStart"].int64Value(), 0);
  // The activation comes 10 s and then 30 s after the launch at a, hence a + 40000, plus the
  // delta.
  EXPECT_EQ(s["startTime"].int64Value(), a + 40000 + 500);
  const Value& v = s["valueMap"];
  // The period ran from a to a + 10000. F02 and F04 coincide because the clock did not move
  // between the launch and the start of that period.
  EXPECT_EQ(str(v["F05"]), "10000");
  EXPECT_EQ(str(v["F02"]), std::to_string(a + 500));
  EXPECT_EQ(str(v["F04"]), std::to_string(a + 500));
  EXPECT_EQ(str(v["F03"]), std::to_string(a + 10000 + 500));
  EXPECT_EQ(str(v["F07"]), "0");
  EXPECT_EQ(analytics_->summariesStarted(), 2u);
  // The termination resets the crash-on-start counter.
  ASSERT_TRUE(defaults_->set(FNCPersistentExitedOnStartUpLimitKey, Value(int64_t(3))));
  post(platform::app::kWillTerminate);
  EXPECT_EQ(defaults_->integer(FNCPersistentExitedOnStartUpLimitKey), 0);
}

// In seconds from the launch: resigned at 4, active again at 6, crash at 7. The saved record
// describes the closed period from 0 to 4, hence F05 is 4000 and not the 1000 ms of the period the
// crash interrupts.
TEST_F(Analytics, ACrashKeepsThePreviousPeriodForTheCrashReport) {
  strategy(true);
  launch()->enableModule();
  settle(1);
  clock_->advance(std::chrono::seconds(4));
  post(platform::app::kWillResignActive);
  // Stored before the next activation, this flag turns F07 to "1"; the hot-start test, which does
  // not store it, sees "0".
  store_->persistValue(Value(true), std::string(FNCAnalyticsCrashedLastSession));
  clock_->advance(std::chrono::seconds(2));
  post(platform::app::kDidBecomeActive);
  settle(2);
  const int64_t before = analytics_->inActiveTimestamp();
  clock_->advance(std::chrono::seconds(1));
  center_.post(std::string(FNCAnalyticsCrashedNotification));
  EXPECT_GT(analytics_->inActiveTimestamp(), before);
  Value saved = store_->fetchValueForKey(std::string(FNCAnalyticsLastSessionUseInfo));
  ASSERT_TRUE(saved.asDictionary()) << saved.description();
  EXPECT_EQ(str(saved["F05"]), "4000");
  EXPECT_EQ(str(saved["F07"]), "1");
}

TEST_F(Analytics, WithoutUserInfoOnlyColdStartsAreRecorded) {
  strategy(false);
  launch()->enableModule();
  settle(1);
  hotStart();
  hotStart();
  // settle(1) would already be satisfied by the cold start, so only the job queue is drained
  // before the counts are checked.
  ASSERT_TRUE(manager_->waitUntilAllFinished(platform::clock::seconds(30)));
  EXPECT_EQ(analytics_->summariesStarted(), 1u);
  EXPECT_EQ(requestsOfThisTest(), 1);
}

TEST_F(Analytics, HotStartsWaitForEnoughRecordsOrTime) {
  strategy(true);
  // The limits are 5 stored entries or 600 s since the launch. The loop below reaches neither:
  // each pass takes 10 + 1 s, so it ends at 33 s with three summaries stored.
  store_->persistValue(Value(int32_t(5)), std::string(FNCPersistentEventRecordCount));
  store_->persistValue(Value(int32_t(600)), std::string(FNCPersistentEventTimeInterval));
  launch()->enableModule();
  settle(1);
  ASSERT_EQ(requestsOfThisTest(), 1);  // the cold start goes out at once
  for (uint64_t n = 2; n <= 4; ++n) {
    clock_->advance(std::chrono::seconds(10));
    hotStart();
    settle(n);
  }
  EXPECT_EQ(requestsOfThisTest(), 1);  // three hot starts stored, none sent
  auto stored = store_->fetchObjWithKey(kUserInfoKey, FNCPersistenceTypeAnalytics).objectAs<FNCUserInfoPackage>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->list->size(), 3u);
  // The next hot start comes at 33 + 600 + 1 = 634 s, so time triggers the upload while the list
  // is still short of 5. The package takes the three stored summaries and the new one, and the
  // file is gone after sending.
  clock_->advance(std::chrono::seconds(600));
  hotStart();
  settle(5);
  ASSERT_EQ(requestsOfThisTest(), 2);
  EXPECT_EQ(request(2)["package"]["list"].asArray()->size(), 4u);
  EXPECT_FALSE(jobFileExists(kUserInfoKey, FNCPersistenceTypeAnalytics));
}

TEST_F(Analytics, APackageKeepsTheNewest50StoredSummaries) {
  storeSummaries(55, 1000);
  // The job is used without a manager or queue, so only the building of the package is tested. Of
  // the starts 1000 to 1054 the oldest five fall away, leaving 1005 to 1054 at indexes 0 to 49;
  // the new summary follows as the 51st entry, outside the limit of 50.
  FNCAnalyticsLogic job(summary(5000), env());
  auto package = std::static_pointer_cast<FNCUserInfoPackage>(job.vellModel());
  auto list = objectsIn<FNCSummaryInfo>(package->list);
  ASSERT_EQ(list.size(), 51u);
  EXPECT_EQ(list.front()->startTime, 1005);
  EXPECT_EQ(list[49]->startTime, 1054);
  EXPECT_EQ(list.back()->startTime, 5000);
  EXPECT_EQ(package->type, 2);
  EXPECT_FALSE(job.shouldRetry());
}

TEST_F(Analytics, ANewVersionDiscardsTheStoredSummaries) {
  // Had these three survived the first start, the package below would hold four entries instead of
  // one.
  storeSummaries(3, 1000);
  launch()->enableModule();  // the first start of this version
  settle(1);
  ASSERT_EQ(requestsOfThisTest(), 1);
  EXPECT_EQ(request(1)["package"]["list"].asArray()->size(), 1u);

  // The next launch of the same version keeps them.
  analytics_->disableModule();
  storeSummaries(3, 2000);
  launch()->enableModule();
  // The new manager counts from zero, so this waits for its own cold start, which joins the three
  // kept summaries.
  settle(1);
  ASSERT_EQ(requestsOfThisTest(), 2);
  EXPECT_EQ(request(2)["package"]["list"].asArray()->size(), 4u);
}

}  // namespace
}  // namespace fennic::testing
