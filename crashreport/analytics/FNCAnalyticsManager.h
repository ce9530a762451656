// Launch analytics: every launch (cold start) and, while the server strategy allows it, every later
// return of the application to the active state (hot start) produces a summary; the analytics job
// (command 641) stores the summaries and sends them by the upload rule. The module also keeps the
// previous activation period, which goes into the next summary and into crash reports
// ("com.veltrano.fennic.lastSessionUseInfo", saved when a crash is captured).
//
// Time stamps (ms since 1970) are mirrored in the store: launch, active and inactive; a getter
// reads the stored number when its field is 0.
//
// The upload rule of a job: no summary or a cold start: upload; otherwise upload once the stored
// list holds at least N entries ("com.veltrano.fennic.eventRecordCount") or T seconds
// ("com.veltrano.fennic.eventTimeInterval") have passed since the launch; else the job only stores.
// Packages keep the newest 50 stored summaries plus the new one.
//
// A version change discards the stored summaries (from the analytics folder, where the job keeps
// them).
//
// Thread-safety: the lifecycle handlers run on the posting thread (the main thread), summaries are
// made on a global queue; the fields are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/logic/FNCCommonUploadLogic.h"
#include "crashreport/model/FNCWireModel.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/NotificationCenter.h"

namespace fennic {

class FNCLogicManager;

inline constexpr std::string_view FNCPersistentLaunchTimeKey = "com.veltrano.fennic.launchtimeKey";
inline constexpr std::string_view FNCPersistentActiveTimeKey = "com.veltrano.fennic.activetimeKey";
inline constexpr std::string_view FNCPersistentInActiveTimeKey = "com.veltrano.fennic.inactivetimeKey";
inline constexpr std::string_view FNCPersistentUserInfoFileName = "com.veltrano.fennic.userinfo";
inline constexpr std::string_view FNCAnalyticsLastSessionUseInfo = "com.veltrano.fennic.lastSessionUseInfo";
inline constexpr std::string_view FNCAnalyticsSessionId = "com.veltrano.fennic.sessionid";
inline constexpr std::string_view FNCAnalyticsCrashedLastSession = "com.veltrano.fennic.crashedLastSession";
inline constexpr std::string_view FNCAnalyticsCrashedNotification = "com.veltrano.fennic.crashedNotification";
inline constexpr size_t kFNCMaxStoredSummaries = 50;

struct FNCAnalyticsEnvironment {
  FNCRequestEnvironment request;                           // store, bundle, device, environment module
  FNCLogicManager* logicManager = nullptr;                 // null: the shared job queue
  platform::notify::NotificationCenter* center = nullptr;  // null: the default centre
  std::shared_ptr<platform::defaults::UserDefaults> defaults;  // null: the SDK's standard defaults
};

class FNCAnalyticsLogic : public FNCCommonUploadLogic {
 public:
  explicit FNCAnalyticsLogic(std::shared_ptr<FNCSummaryInfo> summary, FNCRequestEnvironment env = {});
  std::string className() const override { return "FNCAnalyticsLogic"; }

  std::shared_ptr<FNCVellObjectV2> vellModel() override;
  std::string persistFileKey() const override { return std::string(FNCPersistentUserInfoFileName); }
  int persistType() const override;
  std::string vellCMDString() const override;
  bool shouldUpload() const override;
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;

  // The stored package, sorted by start time, cut to the newest 50.
  std::shared_ptr<FNCUserInfoPackage> userInfoPackage();
  const std::shared_ptr<FNCSummaryInfo>& summaryInfo() const { return summary_; }

 private:
  std::shared_ptr<FNCSummaryInfo> summary_;
  std::shared_ptr<FNCUserInfoPackage> package_;
};

class FNCAnalyticsManager : public FNCAbstractModule {
 public:
  static std::string constructSelector() { return "sharedManager"; }
  static std::shared_ptr<FNCAnalyticsManager> sharedManager();
  static std::shared_ptr<FNCAnalyticsManager> create(FNCAnalyticsEnvironment env = {});
  ~FNCAnalyticsManager() override;

  std::string className() const override { return "FNCAnalyticsManager"; }
  bool enableModule() override;
  bool disableModule() override;

  void receivedEventNotification(const platform::notify::Notification& n);
  void applicationDidCrashed();
  void didEnterBackgroundHandler();
  void willEnterForegroundHandler();
  void didFinishLaunchingHandler();
  void didBecomeActiveHandler();
  void willResignActiveHandler();
  void willTerminateHandler();

  // A new summary, or null when hot starts are not recorded.
  std::shared_ptr<FNCSummaryInfo> createSummaryInfo();
  // createSummaryInfo on a global queue, then its job.
  void recordEvent();
  void startLogicWithSummaryInfo(const std::shared_ptr<FNCSummaryInfo>& summary);
  void recordPrevUseTime();
  platform::Dictionary lastSessionUseInfo();

  int64_t launchTimestamp();
  void setLaunchTimestamp(int64_t t);
  int64_t activeTimestamp();
  void setActiveTimestamp(int64_t t);
  int64_t inActiveTimestamp();
  void setInActiveTimestamp(int64_t t);
  bool coldStart() const { return coldStart_; }
  bool inProgress() const { return inProgress_; }
  int64_t previousActiveTimestamp() const { return previousActive_; }
  int64_t previousInActiveTimestamp() const { return previousInActive_; }
  int64_t previousUsedTime() const { return previousUsedTime_; }
  bool crashedLastSession() const { return crashedLastSession_; }

  // Summaries handed to jobs so far (each recordEvent that made one).
  uint64_t summariesStarted() const { return summariesStarted_; }

  explicit FNCAnalyticsManager(FNCAnalyticsEnvironment env);

 private:
  int64_t mirrored(std::atomic<int64_t>& field, std::string_view key);
  FNCDataManager& theStore() const { return env_.request.theStore(); }
  FNCLogicManager& logicManager() const;

  FNCAnalyticsEnvironment env_;
  platform::notify::NotificationCenter& center_;
  std::atomic<int64_t> launch_{0}, active_{0}, inActive_{0};
  std::atomic<bool> coldStart_{true}, inProgress_{false}, crashedLastSession_{false};
  std::atomic<int64_t> previousActive_{0}, previousInActive_{0}, previousUsedTime_{0};
  std::atomic<uint64_t> summariesStarted_{0};
  std::mutex observerLock_;
  platform::notify::ObserverToken lifecycleObserver_ = 0, crashObserver_ = 0;
};

// Registers the module's class ("FNCAnalyticsManager" / "sharedManager") in the table.
void FNCRegisterAnalyticsModule(class FNCModuleRegistry& registry);

}  // namespace fennic
