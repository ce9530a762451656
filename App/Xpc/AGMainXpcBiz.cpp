/*
 * Hands messages to the daemon without waiting for delivery, and tests the connection with a
 * bounded wait. Sending takes a proxy on the caller's thread, then archives and calls on the
 * manager's serial queue; a delivery failure goes to the daemon link, then to the caller's
 * handler. The test reduces reply, error and time-out to a single outcome behind a mutex and
 * reports it to the same link.
 */
#include "App/Xpc/AGMainXpcBiz.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "App/Xpc/AGDaemonLink.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "platform/log/Log.h"

void AGMainXpcBiz::sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t fromClient) {
  sendMessageData(payload, messageId, fromClient, nullptr);
}

void AGMainXpcBiz::sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t fromClient,
                                   FailureHandler onFailure) {
  AGMainXpcManager& manager = AGMainXpcManager::sharedManager();
  // A message that cannot reach the daemon tells the link (the pages learn that the protection
  // service is not running) and the caller.
  auto failed = [messageId, onFailure, link = manager.daemonLink()](const platform::Error& error) {
    link->reportUnreachable("message " + std::to_string(messageId) + " not delivered: " +
                                             error.localizedDescription());
    if (onFailure) onFailure(error);
  };
  // Taken before queueing: the block sends on the connection current at the time of the call, even
  // if that is replaced before the block runs.
  platform::xpc::Proxy proxy = manager.asyncProxyWithErrorHandler(failed);
  manager.addTaskToQueueWithAsync([payload, messageId, fromClient, proxy, failed] {
    // A payload that cannot be archived says nothing about the daemon, so neither the link nor
    // onFailure is told.
    auto archive = AGArchiveEnvelope(messageId, payload, fromClient);
    if (!archive) {
      AG_LOG("archivedData error: %@", archive.error());
      return;
    }
    if (!proxy) {
      failed(platform::Error::withDescription(std::string(platform::xpc::kXpcErrorDomain), platform::xpc::kConnectionInvalid,
                                              "no connection to the daemon"));
      return;
    }
    proxy.call(kAGSelSendData, {platform::Value(std::move(archive.value()))});
  });
}

void AGMainXpcBiz::sendMessageData(const platform::Value& payload, uint64_t messageId) {
  sendMessageData(payload, messageId, kAGNodeApp);
}

bool AGMainXpcBiz::testConnectionWithReply(const std::function<void(const std::string& reply)>& reply) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> answer;
  };
  auto state = std::make_shared<State>();
  auto finish = [state](std::optional<std::string> answer) {
    std::lock_guard lock(state->mu);
    // The first outcome wins; an error after the reply, or a reply after the time-out, changes
    // nothing.
    if (state->done) return;
    state->done = true;
    state->answer = std::move(answer);
    state->cv.notify_all();
  };
  std::shared_ptr<AGMainXpcManager> held = AGMainXpcManager::sharedPtr();  // the wait outlives a replacement
  AGMainXpcManager& manager = *held;
  platform::xpc::Proxy proxy = manager.asyncProxyWithErrorHandler([finish](const platform::Error&) { finish(std::nullopt); });
  if (!proxy) {
    manager.daemonLink()->reportUnreachable("no connection to the daemon");
    return false;
  }
  proxy.call(kAGSelTestConnection, {}, [finish](const platform::Array& results) {
    // No result, or one that is not a string, becomes an empty answer, which still counts as
    // answered; only nullopt means failure.
    const std::string* s = results.empty() ? nullptr : results[0].asString();
    finish(s ? *s : std::string());
  });
  std::unique_lock lock(state->mu);
  if (!platform::clock::waitFor(lock, state->cv, manager.options().testConnectionTimeout, [&] { return state->done; })) {
    state->done = true;  // a late answer is dropped
    lock.unlock();
    AG_LOG("testConnectionWithReply: no answer after %.0f s",
           std::chrono::duration<double>(manager.options().testConnectionTimeout).count());
    manager.daemonLink()->reportUnreachable("the connection test went unanswered");
    return false;
  }
  if (!state->answer) {
    lock.unlock();
    manager.daemonLink()->reportUnreachable("the connection test failed");
    return false;
  }
  // Copied so that the link and the caller's block run without the mutex.
  std::string answer = *state->answer;
  lock.unlock();
  manager.daemonLink()->reportReachable();
  if (reply) reply(answer);
  return true;
}
