/*
 * Takes pushes from the channel's tasks, acknowledges them and delivers each recent push id once
 * in this process. An item goes out as a distributed notification and returns through the
 * observer, which checks the sender on a serial queue and then hops to the main queue; there it is
 * decoded, compared with the remembered ids and posted locally. If the broadcast fails or nothing
 * observes it, the item goes straight to that last step. The id set and its queue are touched on
 * the main queue only, and must change together.
 */
#include "channel/Push/ZULPelagonPushManager.h"

#include <unistd.h>

#include <mutex>

#include "channel/Core/ZULOCPelagonCenter.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonData.h"
#include "channel/Core/ZULPelagonMainQueue.h"
#include "channel/Core/ZULPelagonPushHandlers.h"
#include "channel/Push/ZULPelagonPushReportRequest.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"

using platform::dispatch::Queue;
using platform::notify::DistributedNotification;
using platform::notify::DistributedNotificationCenter;

ZULPelagonPushManager::ZULPelagonPushManager(ZULPelagonCenter& center, DistributedNotificationCenter& distributedCenter)
    : center_(center.weak_from_this()),
      distributedCenter_(distributedCenter),
      senderCheckQueue_(Queue::serial("com.veltrano.pelagon.pushsender")) {}

std::shared_ptr<ZULPelagonPushManager> ZULPelagonPushManager::initWithPelagonCenter(
    ZULPelagonCenter& center, DistributedNotificationCenter* distributedCenter) {
  // Uses new because the constructor is private, which rules out make_shared.
  std::shared_ptr<ZULPelagonPushManager> manager(new ZULPelagonPushManager(
      center, distributedCenter ? *distributedCenter : DistributedNotificationCenter::defaultCenter()));
  static std::once_flag hooking;
  std::call_once(hooking, [] { initHooking(); });
  // Has to wait until a shared_ptr owns the manager: weak_from_this is empty during construction,
  // and the observer would then drop every broadcast.
  manager->startObserving();
  return manager;
}

ZULPelagonPushManager::~ZULPelagonPushManager() {
  // A zero token means that registration failed and there is nothing to remove.
  if (observation_) distributedCenter_.removeObserver(observation_);
}

void ZULPelagonPushManager::initHooking() {}

void ZULPelagonPushManager::startObserving() {
  // The observer holds the manager weakly, so the registration does not keep it alive and its
  // destructor can remove it.
  std::weak_ptr<ZULPelagonPushManager> weak = weak_from_this();
  DistributedNotificationCenter::ObserverOptions options;
  options.queue = senderCheckQueue_;
  options.senderUid = geteuid();
  auto token = distributedCenter_.addObserver(
      std::string(kZULPelagonDidReceivePushTessikDataNotification),
      [weak](const DistributedNotification& notification) {
        auto self = weak.lock();
        if (!self) return;
        if (!self->isAcceptedSender(notification.senderPid, notification.senderUid)) {
          AG_LOG("push broadcast of process %d (uid %d) refused", int(notification.senderPid), int(notification.senderUid));
          return;
        }
        // Captures the weak pointer again, because the manager may go away before the main queue
        // reaches this block.
        Queue::main().async([weak, notification] {
          if (auto self = weak.lock()) self->didReceivePushTessikData(notification);
        });
      },
      options);
  if (token) {
    // On failure the token stays 0, which later sends pushes through direct handling.
    observation_ = token.value();
  } else {
    AG_LOG("push broadcasts cannot be received: %@", token.error().description());
  }
}

// Refuses whenever a step cannot be completed: centre gone, no requirement configured, no audit
// token or no task. The user is compared first, so even this process's own pid fails with a
// different uid.
bool ZULPelagonPushManager::isAcceptedSender(pid_t pid, uid_t uid) const {
  if (uid != geteuid()) return false;
  if (pid == getpid()) return true;
  auto center = center_.lock();
  if (!center) return false;
  auto requirement = center->configuration().pushSenderRequirement();
  if (!requirement || requirement->empty()) return false;
  auto token = platform::codesign::auditTokenForPid(pid);
  if (!token) return false;
  auto task = platform::codesign::SecTaskCreateWithAuditToken(nullptr, token.value());
  if (!task) return false;
  // A status of 0 means that the program satisfies the requirement.
  return platform::codesign::SecTaskValidateForRequirement(task, *requirement) == 0;
}

// --- receiving -------------------------------------------------------------------------------------

void ZULPelagonPushManager::pelagonTaskDidReceivePushTessik(ZULPelagonBaseTask& task, const MZULPelagon::SCTessik& item) {
  (void)task;
  // Only 0 stops here. A negative id such as -5 goes on: its report request fails without sending,
  // but the push is still delivered.
  if (item.push.pushID == 0) return;
  auto center = center_.lock();
  if (!center) return;
  // Comes before any duplicate check, so a push the server repeats is acknowledged each time
  // though delivered once.
  std::make_shared<ZULPelagonPushReportRequest>(center)->reportWithServerTessik(item);

  std::vector<uint8_t> encoded;
  bool sent = false;
  if (ZULPelagonSerializeVellObject(item, encoded)) {
    platform::Dictionary userInfo{{platform::Value(kZULPelagonNotificationTessikDataKey), platform::Value(platform::Data(encoded))}};
    auto posted = distributedCenter_.post(std::string(kZULPelagonDidReceivePushTessikDataNotification), {}, userInfo);
    sent = bool(posted);
    if (!posted) AG_LOG("push %lld cannot be broadcast: %@", (long long)item.push.pushID, posted.error().description());
  }
  // What comes back through the broadcast is handled there; a push that cannot take that way is
  // handled here, so that it is not lost.
  if (!sent || !observation_) handlePushTessik(item);
}

void ZULPelagonPushManager::didReceivePushTessikData(const DistributedNotification& notification) {
  const platform::Data* data = notification.userInfo[kZULPelagonNotificationTessikDataKey].asData();
  if (!data) return;
  MZULPelagon::SCTessik item;
  if (!ZULPelagonDeserializeVellObject(item, *data)) return;
  handlePushTessik(item);
}

void ZULPelagonPushManager::handlePushTessik(const MZULPelagon::SCTessik& item) {
  ZUL_ASSERT_MAIN_QUEUE();
  if (isHandledPushID(item.push.pushID)) return;
  // Recorded before posting, so a repeat that arrives while observers run is already known.
  rememberPushID(item.push.pushID);
  // Starts with command 0, no body and no delegate, since no request of this process stands behind
  // a push; handleSS then passes it the item.
  auto data = std::make_shared<ZULPelagonData>(0, std::vector<uint8_t>(), std::weak_ptr<ZULPelagonDataDelegate>());
  data->setPelagonCenter(center_);
  data->handleSS(item);
  platform::notify::NotificationCenter::defaultCenter().post(
      std::string(kZULPelagonDidReceivePushDataNotification), platform::Value(platform::ObjectRef(shared_from_this())),
      platform::Dictionary{{platform::Value(kZULPelagonNotificationPelagonDataKey), platform::Value(platform::ObjectRef(data))}});
}

// The caller must have ruled out a known id: a second entry in the queue would later erase the id
// from the set too early. The set answers lookups and the queue gives the age. With 1024 ids held,
// adding 1025 evicts 1, and a push numbered 1 would then be delivered again.
void ZULPelagonPushManager::rememberPushID(int64_t pushID) {
  handledPushIDs_.insert(pushID);
  handledOrder_.push_back(pushID);
  while (handledOrder_.size() > kMaxHandledPushIDs) {
    handledPushIDs_.erase(handledOrder_.front());
    handledOrder_.pop_front();
  }
}

// --- class-level handlers --------------------------------------------------------------------------

void ZULPelagonPushManager::observePushWithCmd(const platform::Value& cmd, std::function<void()> handler) {
  // These static calls forward to process-wide handlers, so they need no manager and skip the id
  // check above.
  ZULPelagonPushHandlers::observePushWithCmd(cmd, std::move(handler));
}
void ZULPelagonPushManager::observePushWithCmdID(int64_t cmdID, std::function<void()> handler) {
  ZULPelagonPushHandlers::observePushWithCmdID(cmdID, std::move(handler));
}
void ZULPelagonPushManager::_didReceivePushForCmd(const platform::Value& cmd) { ZULPelagonPushHandlers::_didReceivePushForCmd(cmd); }
void ZULPelagonPushManager::handleUserInfoForRemoteNotification(const platform::Dictionary& userInfo) {
  ZULPelagonPushHandlers::handleUserInfoForRemoteNotification(userInfo);
}
