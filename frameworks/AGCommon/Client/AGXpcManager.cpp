/*
 * Holds one replaceable transport behind a mutex and passes envelopes to it on the caller's
 * thread.
 */
#include "frameworks/AGCommon/Client/AGXpcManager.h"

#include "platform/log/Log.h"

AGXpcManager& AGXpcManager::sharedManager() {
  static AGXpcManager* instance = new AGXpcManager();
  return *instance;
}

void AGXpcManager::setTransport(Transport transport) {
  std::lock_guard lock(mu_);
  transport_ = std::move(transport);
}

void AGXpcManager::sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t fromClient) {
  // Copied under the lock and called outside it, so a transport that itself calls setTransport or
  // sendMessageData does not deadlock on mu_.
  Transport transport;
  {
    std::lock_guard lock(mu_);
    transport = transport_;
  }
  if (!transport) {
    AG_LOG("no connection to the daemon: message %llu dropped", messageId);
    return;
  }
  transport(payload, messageId, fromClient);
}
