#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"

#include <algorithm>
#include <atomic>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Value;

namespace {

std::atomic<AGScanServer*> installedServer{nullptr};

}  // namespace

AGScanEnvironment AGScanServer::daemonEnvironment() {
  AGScanEnvironment env;
  env.sender = &AGDaemonXpcManager::sharedManager();
  env.quarantine = [](const std::string& path, const VirusInfo& virusInfo) {
    AGQuarantineManager* manager = AGQuarantineManager::sharedManagerIfInstalled();
    if (!manager) {
      AG_LOG("no quarantine manager, file[%@] stays", path);
      return false;
    }
    return manager->moveToQuarantineWithFilePath(path, virusInfo);
  };
  env.recordDetection = [](const std::string& path, const std::string& md5) {
    if (AGQuarantineManager* manager = AGQuarantineManager::sharedManagerIfInstalled()) {
      manager->recordDetection(path, md5);
    }
  };
  env.usersDir = platform::root::path("/Users");
  env.dataVolumeDir = platform::root::path("/System/Volumes/Data");
  return env;
}

AGScanServer& AGScanServer::sharedInstance() {
  if (AGScanServer* server = installedServer.load()) return *server;
  static AGScanServer* fallback = new AGScanServer(daemonEnvironment());
  return *fallback;
}

void AGScanServer::setSharedInstance(AGScanServer* server) { installedServer.store(server); }

AGScanServer::AGScanServer(AGScanEnvironment environment, AGXpcService* xpcService)
    : env_(std::move(environment)), xpcService_(xpcService) {}

AGScanServer::~AGScanServer() {
  if (xpcService_) xpcService_->removeMessageHandlerDeleagte(this);
  // Handlers call back into the server: end them before it goes.
  for (const auto& handler : taskHandlers()) {
    if (auto task = handler->curScanTask()) handler->cancelScanTask(*task);
  }
  waitUntilIdle(std::chrono::minutes(1));
}

void AGScanServer::start() {
  if (!xpcService_) xpcService_ = &AGXpcService::sharedInstance();
  xpcService_->addMessageHandlerDeleagte(this);
}

void AGScanServer::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t from) {
  switch (messageId) {
    case kAGMsgScanTask:
      didReceiveScanMessage(messageData, from);
      break;
    case kAGMsgCancelScanTask:
      didReceiveCancelScanMessage(messageData, from);
      break;
    default:
      break;
  }
}

void AGScanServer::didReceiveScanMessage(const Value& messageData, uint64_t fromClient) {
  AG_LOG("messageData = %@", messageData);
  auto task = messageData.objectAs<AGTrojanScanTask>();
  if (!task) {
    AG_LOG("messageData is wrong");
    return;
  }
  auto handler = AGScanTaskHandler::create(env_, this);
  {
    std::lock_guard lock(mutex_);
    taskHandlers_.push_back(handler);
  }
  handler->handleScanTask(task, fromClient);
}

void AGScanServer::didReceiveCancelScanMessage(const Value& messageData, uint64_t) {
  auto task = messageData.objectAs<AGTrojanScanTask>();
  if (!task) {
    AG_LOG("messageData is wrong");
    return;
  }
  for (const auto& handler : taskHandlers()) handler->cancelScanTask(*task);
}

void AGScanServer::handlerFinishedTask(AGScanTaskHandler& handler, const AGTrojanScanTaskRef& task) {
  AG_LOG("task finshed, %@", task);
  std::shared_ptr<AGScanTaskHandler> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(taskHandlers_.begin(), taskHandlers_.end(),
                           [&](const auto& h) { return h.get() == &handler; });
    if (it != taskHandlers_.end()) {
      dropped = std::move(*it);
      taskHandlers_.erase(it);
    }
    changed_.notify_all();
  }
}

void AGScanServer::sendMsgToMainAppStartFastScan() {
  if (env_.sender) env_.sender->sendMessageData(Value(std::string(kAGEmptyMessage)), kAGMsgFastScan, kAGNodeApp);
}

std::vector<std::shared_ptr<AGScanTaskHandler>> AGScanServer::taskHandlers() const {
  std::lock_guard lock(mutex_);
  return taskHandlers_;
}

bool AGScanServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return taskHandlers_.empty(); });
}
