// Upload jobs against the loopback report service: the request fixture's SDK state pointed at one
// server per test suite, a job queue of the test's own, and a job whose hooks record what it is told.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>

#include "crashreport/logic/FNCCommonUploadLogic.h"
#include "crashreport/logic/FNCLogicManager.h"
#include "crashreport/request/tests/RequestFixture.h"
#include "peers/reportserver/testing/ReportServer.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"

namespace fennic::testing {

inline constexpr const char* kExceptionsKey = "com.veltrano.fennic.exceptions";
inline constexpr const char* kUserInfoKey = "com.veltrano.fennic.userinfo";

// A concrete job: its package, file key, type and command are given.
class RecordingLogic : public FNCCommonUploadLogic {
 public:
  RecordingLogic(FNCRequestEnvironment env, std::shared_ptr<FNCVellObjectV2> package, std::string key, int type,
                 std::string cmd)
      : FNCCommonUploadLogic(env), key_(std::move(key)), type_(type), cmd_(std::move(cmd)) {
    setVellModel(std::move(package));
  }
  std::string className() const override { return "RecordingLogic"; }
  std::string persistFileKey() const override { return key_; }
  int persistType() const override { return type_; }
  std::string vellCMDString() const override { return cmd_; }
  bool shouldUpload() const override { return upload; }
  void persistentSuccessed(bool ok) override { persisted = ok ? 1 : 0; }
  void reportSuccessed(bool ok) override { reported = ok ? 1 : 0; }

  bool upload = true;
  std::atomic<int> persisted{-1}, reported{-1};  // -1: never told

 private:
  std::string key_;
  int type_;
  std::string cmd_;
};

// Polls (real time) until the condition holds; false after the limit.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return platform::testing::eventually(condition, limit);
}

class UploadFixture : public RequestFixture {
 protected:
  static void SetUpTestSuite() {
    serverDir_ = platform::testing::makeTempFolder("fennic-reportserver");
    ASSERT_FALSE(serverDir_.empty());
    auto started = reportserver::ReportServer::start(reportserver::buildOptions(serverDir_));
    ASSERT_TRUE(started) << started.error().description();
    server_ = std::move(started.value()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(serverDir_);
  }

  void SetUp() override {
    RequestFixture::SetUp();
    ASSERT_TRUE(server_);
    setReportHost(server_->hostAndPort());
    platform::net::tls::setDefaultCaFile(server_->caFile());
    base_ = server_->requestCount();
    manager_ = std::make_shared<FNCLogicManager>();
  }
  void TearDown() override {
    if (manager_) manager_->waitUntilAllFinished(platform::clock::seconds(30));
    manager_.reset();
    if (store_) store_->waitForFileOperations();
    RequestFixture::TearDown();
  }

  std::shared_ptr<RecordingLogic> crashJob(std::shared_ptr<FNCVellObjectV2> package) {
    return std::make_shared<RecordingLogic>(env(), std::move(package), kExceptionsKey, FNCPersistenceTypeCrash, "631");
  }
  std::shared_ptr<RecordingLogic> analyticsJob(std::shared_ptr<FNCVellObjectV2> package) {
    return std::make_shared<RecordingLogic>(env(), std::move(package), kUserInfoKey, FNCPersistenceTypeAnalytics, "641");
  }
  // Runs the job through the queue and waits until it and the file work it queued are done.
  void run(const std::shared_ptr<FNCAbstractLogic>& job) {
    manager_->addLogic(job);
    ASSERT_TRUE(manager_->waitUntilAllFinished(platform::clock::seconds(30)));
    ASSERT_TRUE(job->isFinished());
    store_->waitForFileOperations();
  }
  // Writes the package as the job file of that type and stores its name under the key, as a job
  // that could not upload leaves it.
  void storeJobFile(const std::shared_ptr<FNCVellObjectV2>& package, int type, const std::string& key) {
    std::optional<std::string> name;
    store_->persistObj(platform::Value(platform::ObjectRef(package)), type, false,
                       [&](const std::optional<std::string>& n, bool ok) {
                         if (ok) name = n;
                       });
    store_->waitForFileOperations();
    ASSERT_TRUE(name);
    store_->persistValue(platform::Value(*name), key);
    store_->waitForFileOperations();
  }
  // The path of the job's file as stored under its key ("" when no name is stored).
  std::string jobFile(const std::string& key, int type) {
    std::string name = store_->fetchStringForKey(key);
    return name.empty() ? std::string() : store_->folderPathForPersistenceType(type) + "/" + name;
  }
  bool jobFileExists(const std::string& key, int type) {
    std::string path = jobFile(key, type);
    return !path.empty() && std::filesystem::exists(path);
  }
  // Request n of this test (from 1) as the server recorded it.
  platform::Value request(int n) { return server_->waitAnswered(base_ + n); }
  int requestsOfThisTest() { return server_->requestCount() - base_; }
  static std::string errorText(const FNCAbstractLogic& job) {
    auto e = job.error();
    return e ? e->localizedDescription() : std::string();
  }

  static inline reportserver::ReportServer* server_ = nullptr;
  static inline std::string serverDir_;
  int base_ = 0;
  std::shared_ptr<FNCLogicManager> manager_;
};

}  // namespace fennic::testing
