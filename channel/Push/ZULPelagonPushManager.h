// The push dispatch of one centre. A push (an answer item numbered 0) with a push id is
// acknowledged, then broadcast to every process of the machine that runs the channel (this one
// included) as the distributed notification "ZULPelagonDidReceivePushTessikDataNotification";
// each push manager takes the broadcast, drops a push id it handled recently and posts the item in
// its process as "ZULPelagonDidReceivePushDataNotification" (object: the manager; user information:
// the item inside a ZULPelagonData), from which the object centre calls the push's observers.
//
// Broadcasts are taken only from processes of the same user, and only from this process itself or
// from one whose running program satisfies the configuration's pushSenderRequirement (none: this
// process only). The check runs on a queue of its own; the item is handled on the main queue.
//
// The handled ids are kept for the latest kMaxHandledPushIDs pushes. When the broadcast cannot be
// sent (or its socket could not be bound), the item is handled in this process directly.
//
// Thread-safety: the task calls in on the main queue; the id set is confined to the main queue.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "channel/Core/ZULPelagonComponents.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/value/Value.h"

inline constexpr std::string_view kZULPelagonDidReceivePushTessikDataNotification =
    "ZULPelagonDidReceivePushTessikDataNotification";
inline constexpr std::string_view kZULPelagonNotificationTessikDataKey = "ZULPelagonNotificationTessikDataKey";

class ZULPelagonPushManager final : public ZULPelagonPushReceiving,
                                    public platform::Object,
                                    public std::enable_shared_from_this<ZULPelagonPushManager> {
 public:
  static constexpr size_t kMaxHandledPushIDs = 1024;

  // initWithPelagonCenter: observes the broadcast. The distributed centre (the process's by
  // default) must outlive the manager.
  static std::shared_ptr<ZULPelagonPushManager> initWithPelagonCenter(
      ZULPelagonCenter& center, platform::notify::DistributedNotificationCenter* distributedCenter = nullptr);
  ~ZULPelagonPushManager() override;
  std::string className() const override { return "ZULPelagonPushManager"; }

  // Called once per process by the first manager; does nothing.
  static void initHooking();

  void pelagonTaskDidReceivePushTessik(ZULPelagonBaseTask& task, const MZULPelagon::SCTessik& item) override;
  void didReceivePushTessikData(const platform::notify::DistributedNotification& notification);
  void handlePushTessik(const MZULPelagon::SCTessik& item);
  // Whether a broadcast from this sender is taken (see above).
  bool isAcceptedSender(pid_t pid, uid_t uid) const;

  std::shared_ptr<ZULPelagonCenter> pelagonCenter() const { return center_.lock(); }
  bool isHandledPushID(int64_t pushID) const { return handledPushIDs_.count(pushID) != 0; }
  size_t countOfHandledPushIDs() const { return handledPushIDs_.size(); }

  // The process-wide handlers of remote-notification pushes (ZULPelagonPushHandlers).
  static void observePushWithCmd(const platform::Value& cmd, std::function<void()> handler);
  static void observePushWithCmdID(int64_t cmdID, std::function<void()> handler);
  static void _didReceivePushForCmd(const platform::Value& cmd);
  static void handleUserInfoForRemoteNotification(const platform::Dictionary& userInfo);

 private:
  ZULPelagonPushManager(ZULPelagonCenter& center, platform::notify::DistributedNotificationCenter& distributedCenter);
  void startObserving();
  void rememberPushID(int64_t pushID);

  std::unordered_set<int64_t> handledPushIDs_;
  std::deque<int64_t> handledOrder_;
  std::weak_ptr<ZULPelagonCenter> center_;
  platform::notify::DistributedNotificationCenter& distributedCenter_;
  platform::dispatch::Queue senderCheckQueue_;
  platform::notify::ObserverToken observation_ = 0;
};
