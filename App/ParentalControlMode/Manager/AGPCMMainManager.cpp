/*
 * Sends requests to the monitor and hands its answers to the waiting callers. Each request stores
 * its completion in a slot of its own and then sends a message; didReceiveMessageId finds the slot
 * by the message id and takes the completion out before calling it. The mutex guards the slots and
 * is not held while a completion runs. The answer to the filter switch is passed on through the
 * main queue, while the others run on the thread that delivers the message.
 */
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"

#include <utility>

#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"

using platform::Value;

namespace {

// Tells the agreed empty text from other strings; a value that is not a string is not empty in
// this sense.
bool isEmptyMessage(const Value& v) {
  const std::string* text = v.asString();
  return text && *text == kAGEmptyMessage;
}

}  // namespace

AGPCMMainManager& AGPCMMainManager::sharedManager() {
  // The object must be owned by a shared_ptr, because the filter switch's answer uses
  // weak_from_this.
  static AGPCMMainManager* manager = [] {
    auto shared = std::make_shared<AGPCMMainManager>();
    AGXpcService::sharedInstance().addMessageHandlerDeleagte(shared);
    return shared.get();  // the service keeps it for the process's lifetime
  }();
  return *manager;
}

AGPCMMainManager::AGPCMMainManager(Sender sender) : sender_(std::move(sender)) {}

void AGPCMMainManager::initialize() { reportDeviceInfo(); }

void AGPCMMainManager::reportDeviceInfo() { AGPCMInfoRequest::masterRequest()->reportDeviceInfoWithCompletion(); }

// A sender given to the constructor takes the place of the XPC manager and gets the same payload,
// id and target.
void AGPCMMainManager::send(const Value& payload, uint64_t messageId) {
  if (sender_) sender_(payload, messageId, kAGNodeApp);
  else AGXpcManager::sharedManager().sendMessageData(payload, messageId, kAGNodeApp);
}

// A slot holds one completion: a newer request replaces the one still waiting, which is then not
// called. Storing an empty one clears the slot.
template <class C>
void AGPCMMainManager::store(C& slot, C completion) {
  std::lock_guard lock(mu_);
  slot = std::move(completion);
}

// Leaves the slot empty, so a repeated answer finds nothing to call. The lock ends with the
// return, so the completion may start the same request again without a deadlock.
template <class C>
C AGPCMMainManager::take(C& slot) {
  std::lock_guard lock(mu_);
  return std::exchange(slot, C());
}

void AGPCMMainManager::enableNetworkFilter(bool enable, NetworkFilterCompletion completion) {
  // Stored before sending, here and in the other requests, so that a quick answer already finds
  // its completion.
  store(networkFilterCompletion_, std::move(completion));
  send(Value(enable), kAGMsgPCFilterSwitch);
}

void AGPCMMainManager::fetchNetworkFilterStatusModel(FilterStatusModelCompletion completion) {
  store(filterStatusModelCompletion_, std::move(completion));
  send(Value(kAGEmptyMessage), kAGMsgPCFilterStatus);
}

void AGPCMMainManager::fetchTimeUsagedDataWithCompletion(TimeUsagedDataCompletion completion) {
  store(fetcheTimeUsagedDataCompletion_, std::move(completion));
  send(Value(kAGEmptyMessage), kAGMsgPCComputerTime);
}

void AGPCMMainManager::fetchRestRemindIntevalWithCompletion(RestRemindIntervalCompletion completion) {
  store(fetcheRestRemindIntervalCompletion_, std::move(completion));
  send(Value(kAGEmptyMessage), kAGMsgPCRestInterval);
}

void AGPCMMainManager::enableQRCodePolling(bool enable, PollingCompletion completion) {
  store(enablePollingCompletion_, std::move(completion));
  send(Value(enable), kAGMsgPCBindPoll);
}

void AGPCMMainManager::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t) {
  switch (messageId) {
    case kAGMsgPCFilterSwitch: {
      std::optional<platform::Error> error;
      // An error object carries the monitor's own error; null or the empty message means success
      // and leaves error unset; anything else becomes an unexpected-answer error, so the caller
      // still hears of it.
      if (auto object = messageData.objectAs<platform::ErrorObject>()) {
        error = object->error;
      } else if (!messageData.isNull() && !isEmptyMessage(messageData)) {
        AG_LOG("unexpected answer to the filter switch: %@", messageData);
        error = platform::Error::withDescription(std::string(kAGPCMMainManagerErrorDomain), kAGPCMMainManagerUnexpectedAnswer,
                                                 "the monitor's answer is neither an error nor empty");
      }
      // The block holds the manager weakly and takes the completion only when it runs, so a
      // request made in the meantime has already put its own completion in the slot.
      platform::dispatch::Queue::main().async([weak = weak_from_this(), error = std::move(error)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto completion = self->take(self->networkFilterCompletion_)) completion(error);
      });
      break;
    }
    case kAGMsgPCFilterStatus: {
      auto completion = take(filterStatusModelCompletion_);
      if (const platform::Dictionary* d = messageData.asDictionary(); d && completion)
        completion(AGPCMFilterModel::modelWithDictionary(*d));
      break;
    }
    case kAGMsgPCComputerTime: {
      const platform::Dictionary* d = messageData.asDictionary();
      // Null is a valid answer and reaches the caller as nullopt. Another type is ignored before
      // take, so the completion goes on waiting.
      if (!messageData.isNull() && !d) break;
      if (auto completion = take(fetcheTimeUsagedDataCompletion_))
        completion(d ? std::optional<platform::Dictionary>(*d) : std::nullopt);
      break;
    }
    case kAGMsgPCRestInterval: {
      // The type is checked before take, so an answer that is neither null nor a number leaves the
      // completion in place.
      if (!messageData.isNull() && !messageData.isNumber()) break;
      if (auto completion = take(fetcheRestRemindIntervalCompletion_)) completion(messageData.int64Value());
      break;
    }
    case kAGMsgPCBindPoll: {
      // Same order as above: a malformed answer does not use up the completion. The page for
      // unbinding passes an empty one, and then take yields nothing to call.
      if (!messageData.isNull() && !messageData.isNumber()) break;
      if (auto completion = take(enablePollingCompletion_)) completion(messageData.boolValue());
      break;
    }
    default: break;
  }
}
