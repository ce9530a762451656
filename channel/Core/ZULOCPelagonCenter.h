// The object-level API of one centre: numbered requests (ids from 1, wrapping to 1 after the
// largest value) kept until they end, cancel by number, and delivery of server pushes to observers
// registered by server command id. Requests and observers are made and served on the main queue,
// which alone touches the two pools; ids may be drawn from any thread (the id counter has a lock of
// its own, under which nothing else runs).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "channel/Core/ZULOCPelagonObserver.h"
#include "channel/Core/ZULOCPelagonRequest.h"
#include "platform/notify/NotificationCenter.h"

inline constexpr std::string_view kZULPelagonDidReceivePushDataNotification = "ZULPelagonDidReceivePushDataNotification";
inline constexpr std::string_view kZULPelagonNotificationPelagonDataKey = "ZULPelagonNotificationPelagonDataKey";

class ZULOCPelagonCenter : public std::enable_shared_from_this<ZULOCPelagonCenter> {
 public:
  explicit ZULOCPelagonCenter(std::weak_ptr<ZULPelagonCenter> center);
  ~ZULOCPelagonCenter();
  // Observes the push-data notification (from any sender) until released.
  void startObserving();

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
                                              ZULOCPelagonRequest::MessageCompletion completion) {
    return requestWithCmdSettings(std::move(settings), std::move(csVellObject), std::move(completion));
  }
  void cancelRequest(uint64_t requestID);

  // Ignored for a server command id of 0, and (object form) for a response class that is no
  // message class of either naming. Observers are never removed.
  void observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                  ZULOCPelagonObserver::ObjectHandler handler);
  void observePushWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                  ZULOCPelagonObserver::DataHandler handler);
  void observePushWithCmdSettingsVell(std::shared_ptr<ZULOCPelagonCmdSettings> settings,
                                      ZULOCPelagonObserver::ObjectHandler handler) {
    observePushWithCmdSettings(std::move(settings), std::move(handler));
  }

  uint64_t _generateNextRequestIdentifier();
  void pelagonDidReceivePushData(const platform::notify::Notification& notification);
  std::shared_ptr<ZULPelagonCenter> pelagonCenter() const { return center_.lock(); }
  size_t pooledRequestCount() const;
  void setLastRequestIdentifier(uint64_t id);

 private:
  template <class Issue>
  uint64_t issue(Issue issueOnRequest);
  void addObserver(std::shared_ptr<ZULOCPelagonObserver> observer);

  std::mutex idMutex_;
  uint64_t lastRequestIdentifier_ = 0;  // guarded by idMutex_
  // Main queue only.
  std::map<uint64_t, std::shared_ptr<ZULOCPelagonRequest>> requestPool_;
  std::map<int64_t, std::vector<std::shared_ptr<ZULOCPelagonObserver>>> observerPool_;
  std::weak_ptr<ZULPelagonCenter> center_;
  platform::notify::ObserverToken observation_ = 0;
};
