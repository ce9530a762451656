#include "App/Xpc/AGMainXpcBiz.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "platform/log/Log.h"

void AGMainXpcBiz::sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t fromClient) {
  AGMainXpcManager& manager = AGMainXpcManager::sharedManager();
  platform::xpc::Proxy proxy = manager.getAsyncXpcService();
  manager.addTaskToQueueWithAsync([payload, messageId, fromClient, proxy] {
    auto archive = AGArchiveEnvelope(messageId, payload, fromClient);
    if (!archive) {
      AG_LOG("archivedData error: %@", archive.error());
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
    if (state->done) return;
    state->done = true;
    state->answer = std::move(answer);
    state->cv.notify_all();
  };
  std::shared_ptr<AGMainXpcManager> held = AGMainXpcManager::sharedPtr();  // the wait outlives a replacement
  AGMainXpcManager& manager = *held;
  platform::xpc::Proxy proxy = manager.asyncProxyWithErrorHandler([finish](const platform::Error&) { finish(std::nullopt); });
  if (!proxy) return false;
  proxy.call(kAGSelTestConnection, {}, [finish](const platform::Array& results) {
    const std::string* s = results.empty() ? nullptr : results[0].asString();
    finish(s ? *s : std::string());
  });
  std::unique_lock lock(state->mu);
  if (!platform::clock::waitFor(lock, state->cv, manager.options().testConnectionTimeout, [&] { return state->done; })) {
    state->done = true;  // a late answer is dropped
    AG_LOG("testConnectionWithReply: no answer after %.0f s",
           std::chrono::duration<double>(manager.options().testConnectionTimeout).count());
    return false;
  }
  if (!state->answer) return false;
  std::string answer = *state->answer;
  lock.unlock();
  if (reply) reply(answer);
  return true;
}
