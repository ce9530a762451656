// The hub of the secure channel: owns the channel's components, numbers envelopes and items,
// collects the exchanges queued during one main-loop turn into one task, schedules tasks through
// three queues (at most 5 ordinary tasks running; privileged tasks, the GUID registration, start
// regardless), gates ordinary traffic on the device identity, hands each HTTP result to its task
// and re-sends a task once when it asks, or when the connection was lost before the answer (a new
// envelope, never the same bytes again).
//
// Registration: a failed registration is tried again twice, each after 1 to 5 s; when the third
// attempt of the cycle fails too, what waits and runs fails with its error, and the registration is
// tried again on its own after kRegistrationBackoffFirst, then after twice as long each time up to
// kRegistrationBackoffMost, for as long as the centre lives, until the back end answers (a new
// command starts a cycle at once, as before). A success ends the back-off.
//
// Confinement: every state change runs on the main queue (checked in debug builds). Entry points
// that other threads may reach hop there themselves: fetchGUID, updateGUID and flushes post
// asynchronously; creation posts its start-up step asynchronously, so that a first use from
// another queue never waits on the main thread. GUID() and masterCenter() may be called from any
// thread. The queues and flags have no lock: only the main queue touches them, and completions and
// delegate callbacks run with no lock held and may call back in (queue, cancel, withdraw). The
// notification token and the customised user id, which any thread may set, have a plain lock of
// their own, under which nothing is called.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/Config/ZULOCPelagonCmdSettings.h"
#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "channel/Core/ZULPelagonBaseTask.h"
#include "channel/Core/ZULPelagonComponents.h"
#include "channel/Core/ZULOCPelagonObserver.h"
#include "channel/Core/ZULOCPelagonRequest.h"
#include "channel/Core/ZULPelagonData.h"
#include "channel/Envelope/ZULPelagonAntiReplayCenter.h"
#include "channel/Envelope/ZULPelagonCryptCenter.h"
#include "platform/value/Value.h"

inline constexpr std::string_view kZULPelagonCenterDidRegisterGUIDNotification =
    "ZULPelagonCenterDidRegisterGUIDNotification";

class ZULOCPelagonCenter;

class ZULPelagonCenter : public platform::Object,
                         public ZULPelagonNetworkRequestDelegate,
                         public ZULPelagonGUIDCertifierDelegate,
                         public std::enable_shared_from_this<ZULPelagonCenter> {
 public:
  using GUIDCompletion = std::function<void(std::optional<std::string> guid, std::optional<platform::Error> error)>;

  // A centre on the configuration (which must outlive it), with its components made by the
  // factories (a missing factory gives a stand-in: no GUID needed, no ticket, a transport that
  // fails every send, pushes dropped).
  static std::shared_ptr<ZULPelagonCenter> create(ZULPelagonCenterConfiguration& configuration,
                                                  ZULPelagonCenterComponents components = {});
  // The process-wide centre on the master configuration, made once on first use with the
  // components installed by setMasterComponents (call that first, from the application's start).
  static std::shared_ptr<ZULPelagonCenter> masterCenter();
  static void setMasterComponents(ZULPelagonCenterComponents components);
  ~ZULPelagonCenter() override;

  std::string className() const override { return "ZULPelagonCenter"; }

  // --- identity ---
  std::optional<std::string> GUID() const;
  void fetchGUID(GUIDCompletion completion);
  void updateGUID(GUIDCompletion completion);
  void fetchVID(std::function<void(std::optional<std::string>, std::optional<platform::Error>)> completion);
  void _modifyGUID(const std::string& guid);
  // (Profile): stored, then a registration when the certifier wants one.
  void updateRemoteNotificationToken(const std::string& token);
  void updateCustomizedUserID(const std::optional<std::string>& userID);

  // --- numbering (Maker) ---
  int32_t nextPelagonSeqNo();
  int32_t nextTessikSeqNo();

  // --- queues (Task) ---
  void addPelagonData(const std::shared_ptr<ZULPelagonData>& data);
  void addSuperPelagonData(const std::shared_ptr<ZULPelagonData>& data);
  void removePelagonData(const std::shared_ptr<ZULPelagonData>& data);
  void flushTasks();
  void flushTasks(bool now);
  void addTask(const std::shared_ptr<ZULPelagonBaseTask>& task);
  bool removeTask(const std::shared_ptr<ZULPelagonBaseTask>& task);
  // The scheduling pass: every privileged task, then as many ordinary tasks as the limit and the
  // identity allow; when none could start, a pending registration cycle begins.
  void checkQueue();
  void retryTask(const std::shared_ptr<ZULPelagonBaseTask>& task);
  void stopRun();
  // Stops the HTTP requests of the running tasks, then fails every running and waiting task
  // (one block per task on the main queue) and empties both queues.
  void performAllFailWithError(const platform::Error& error);
  void pelagonTaskDidDrain(ZULPelagonBaseTask& task);
  // A task whose envelope could not be built: failed like a transport failure.
  void pelagonTaskDidFailToStart(const std::shared_ptr<ZULPelagonBaseTask>& task, const platform::Error& error);
  void _callbackGUIDWithError(const std::optional<platform::Error>& error);

  // --- object-level API (Operations, Operations_Vell), forwarded to the object centre ---
  const std::shared_ptr<ZULOCPelagonCenter>& OCPelagonCenter() const { return OCPelagonCenter_; }
  uint64_t requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                  std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders,
                                  const platform::Data& requestData, ZULOCPelagonRequest::DataCompletion completion);
  uint64_t requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                  std::shared_ptr<ZULPelagonRequestHeaders> requestHeaders, platform::ObjectRef csObject,
                                  ZULOCPelagonRequest::ObjectCompletion completion);
  uint64_t requestWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings, platform::ObjectRef csObject,
                                  ZULOCPelagonRequest::MessageCompletion completion);
  uint64_t requestWithCmdSettingsCsVellObject(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                              platform::ObjectRef csVellObject,
                                              ZULOCPelagonRequest::MessageCompletion completion);
  void cancelRequest(uint64_t requestID);
  void observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                  ZULOCPelagonObserver::ObjectHandler handler);
  void observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                  ZULOCPelagonObserver::DataHandler handler);
  void observePushWithCmdSettingsVell(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                      ZULOCPelagonObserver::ObjectHandler handler);

  // --- (Push): the process-wide handlers of remote-notification pushes (ZULPelagonPushHandlers) ---
  void observePushWithCmdID(int64_t cmdID, std::function<void()> handler);
  void observePushWithCmd(const platform::Value& cmd, std::function<void()> handler);

  // Forgets the session, token, GUID and VID, reloads the host list, stops the running tasks and
  // registers anew; synchronous on the main queue (inline when already there).
  void _reset();

  // --- delegates ---
  void pelagonNetworkRequestFinished(ZULPelagonNetworkRequesting& request) override;
  void pelagonNetworkRequestFailed(ZULPelagonNetworkRequesting& request) override;
  void GUIDCertifierDidRegister(ZULPelagonGUIDCertifying& certifier, const std::optional<platform::Error>& error) override;

  // --- components and state ---
  ZULPelagonCenterConfiguration& configuration() const { return configuration_; }
  ZULPelagonCryptCenter& cryptCenter() const { return *cryptCenter_; }
  ZULPelagonAntiReplayCenter& antiReplayCenter() const { return *antiReplayCenter_; }
  const std::shared_ptr<ZULPelagonGUIDCertifying>& GUIDCertifier() const { return GUIDCertifier_; }
  const std::shared_ptr<ZULPelagonVIDCertifying>& VIDCertifier() const { return VIDCertifier_; }
  const std::shared_ptr<ZULPelagonHostListManaging>& hostListManager() const { return hostListManager_; }
  const std::shared_ptr<ZULPelagonPushReceiving>& pushManager() const { return pushManager_; }
  const std::string& dataIdentifier() const { return dataIdentifier_; }
  int32_t lastPelagonSeqNo() const { return lastPelagonSeqNo_; }
  void setLastPelagonSeqNo(int32_t v) { lastPelagonSeqNo_ = v; }
  int32_t lastTessikSeqNo() const { return lastTessikSeqNo_; }
  void setLastTessikSeqNo(int32_t v) { lastTessikSeqNo_ = v; }
  std::optional<std::string> remoteNotificationToken() const;
  std::optional<std::string> customizedUserID() const;
  uint64_t maxConcurrentCount() const { return maxConcurrentCount_; }

  // Snapshots for tests and diagnostics.
  std::vector<std::shared_ptr<ZULPelagonBaseTask>> superWaitQueue() const;
  std::vector<std::shared_ptr<ZULPelagonBaseTask>> waitQueue() const;
  std::vector<std::shared_ptr<ZULPelagonBaseTask>> runQueue() const;
  std::shared_ptr<ZULPelagonBaseTask> growingTask() const;
  bool isGettingGUID() const;
  bool isGUIDFail() const;
  int64_t tryCount() const;
  static constexpr double kRegistrationBackoffFirst = 15;   // seconds
  static constexpr double kRegistrationBackoffMost = 600;   // seconds
  // The wait before the next registration of the back-off (0 while none is due).
  double registrationBackoff() const { return backoffPending_ ? backoff_ : 0; }

 private:
  explicit ZULPelagonCenter(ZULPelagonCenterConfiguration& configuration);
  void setUp(ZULPelagonCenterComponents components);
  void flushStep();
  void startTask(const std::shared_ptr<ZULPelagonBaseTask>& task);
  std::shared_ptr<ZULPelagonBaseTask> takeRunningTask(ZULPelagonNetworkRequesting& request);
  void _updateGUID(GUIDCompletion completion);
  void scheduleRegistrationBackoff();

  ZULPelagonCenterConfiguration& configuration_;
  uint64_t maxConcurrentCount_ = 5;
  std::deque<std::shared_ptr<ZULPelagonBaseTask>> superWaitQueue_;
  std::deque<std::shared_ptr<ZULPelagonBaseTask>> waitQueue_;
  std::deque<std::shared_ptr<ZULPelagonBaseTask>> runQueue_;
  std::shared_ptr<ZULPelagonBaseTask> growingTask_;
  bool gettingGUID_ = false;
  bool isGUIDFail_ = false;
  bool shouldUpdateGUID_ = false;
  bool updatingGUID_ = false;
  int64_t tryCount_ = 0;
  double backoff_ = 0;             // the last back-off's wait, seconds (0: none since the last success)
  bool backoffPending_ = false;
  bool backoffAttempt_ = false;    // the running registration is one of the back-off's
  uint64_t backoffGeneration_ = 0;
  std::vector<GUIDCompletion> GUIDCompletions_;
  int32_t lastPelagonSeqNo_ = 0;
  int32_t lastTessikSeqNo_ = 0;
  mutable std::mutex identityMutex_;
  std::optional<std::string> remoteNotificationToken_;  // guarded by identityMutex_
  std::optional<std::string> customizedUserID_;         // guarded by identityMutex_
  std::unique_ptr<ZULPelagonCryptCenter> cryptCenter_;
  std::unique_ptr<ZULPelagonAntiReplayCenter> antiReplayCenter_;
  std::shared_ptr<ZULPelagonGUIDCertifying> GUIDCertifier_;
  std::shared_ptr<ZULPelagonVIDCertifying> VIDCertifier_;
  std::shared_ptr<ZULPelagonHostListManaging> hostListManager_;
  std::shared_ptr<ZULPelagonPushReceiving> pushManager_;
  std::shared_ptr<ZULOCPelagonCenter> OCPelagonCenter_;
  std::string dataIdentifier_;
};
