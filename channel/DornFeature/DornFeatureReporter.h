// Reports feature records over the channel, one request at a time in queue order. Records already
// queued or being sent are not queued again; records reported while no request is out join the
// last queued request. An accepted report removes its records from their containers and answers
// its completions with true; a failed or refused one answers them with false and keeps the records
// for a later report. Without network a report answers its completion with false at once, and its
// records wait in the queue until the network comes back.
//
// After an accepted report on Wi-Fi (network type 2) every record of the default container is
// reported each 60 s, until the network becomes cellular (type 1).
//
// Thread-safety: every member may be called from any thread; the queue is handled, requests are
// started and their callbacks run on the main queue. The records in reporting and the request
// queue are guarded by the reporter's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "channel/Core/ZULPelagonBaseRequest.h"
#include "channel/DornFeature/DornFeatureContainer.h"
#include "channel/DornFeature/DornFeatureReportRequest.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

inline constexpr double kDornFeatureAutoReportInterval = 60.0;

class DornFeatureReporter final : public ZULPelagonRequestDelegate, public std::enable_shared_from_this<DornFeatureReporter> {
 public:
  using Completion = std::function<void(bool success, std::optional<platform::Error> error)>;

  struct DornFeatureRequestModel {
    std::shared_ptr<DornFeatureReportRequest> request;
    std::vector<Completion> handlers;
  };

  static std::shared_ptr<DornFeatureReporter> defaultReporter();
  // A reporter whose requests go to center, removing accepted records from the given containers
  // (by default the process's).
  static std::shared_ptr<DornFeatureReporter> create(
      std::shared_ptr<ZULPelagonCenter> center, std::shared_ptr<DornFeatureContainer> container = nullptr,
      std::function<std::shared_ptr<DornFeatureContainer>()> groupContainer = nullptr);
  ~DornFeatureReporter() override;

  void reportFeatures(std::vector<DornFeatureModel> features, Completion completion);
  // The default container's records, then the group container's.
  void reportAllFeatures(Completion completion);

  // (Auto)
  void startAutoReporting();
  void cancelAutoReporting();
  void autoReportFeatures();
  bool isAutoReporting() const;

  // (DornFeature_Feature)
  void addFeaturesInReporting(const std::vector<DornFeatureModel>& features);
  void removeFeaturesInReporting(const std::vector<DornFeatureModel>& features);
  // The records not yet in reporting.
  std::vector<DornFeatureModel> filterDuplicateFeatures(const std::vector<DornFeatureModel>& features) const;
  std::vector<DornFeatureModel> featuresInReporting() const;

  // (Request, main queue)
  void startRequests();
  void cancelRequests();
  size_t countOfRequestModels() const;
  bool isReporting() const;

  void pelagonRequestDidFinish(ZULPelagonBaseRequest& request, const platform::Value& info) override;
  void pelagonRequestDidFail(ZULPelagonBaseRequest& request) override;
  void networkDidChanged();
  void _beginBackgroundTask() {}
  void _endBackgroundTask() {}

 private:
  DornFeatureReporter(std::shared_ptr<ZULPelagonCenter> center, std::shared_ptr<DornFeatureContainer> container,
                      std::function<std::shared_ptr<DornFeatureContainer>()> groupContainer);
  void observe();
  void finishCurrent();
  void removeInReportingLocked(const std::vector<DornFeatureModel>& features);
  std::shared_ptr<DornFeatureContainer> container() const;
  std::shared_ptr<DornFeatureContainer> groupContainer() const;
  static int networkType();

  mutable std::mutex mutex_;
  bool isReporting_ = false;
  std::vector<DornFeatureRequestModel> requestQueue_;
  std::shared_ptr<DornFeatureReportRequest> currentReportRequest_;
  std::optional<platform::runloop::Timer> autoReportTimer_;
  std::vector<DornFeatureModel> featuresInReporting_;
  std::shared_ptr<ZULPelagonCenter> center_;
  std::shared_ptr<DornFeatureContainer> container_;
  std::function<std::shared_ptr<DornFeatureContainer>()> groupContainer_;
  platform::notify::ObserverToken observer_ = 0;
};
