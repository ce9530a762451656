/*
 * Accepts scan and cancel messages, gives each started task a handler of its own and limits how
 * many tasks one client runs at once. A scan message either starts a handler, joins its client's
 * queue or is refused. When a handler reports its end, its place passes to the client's first
 * waiting task, or is given up if none waits. The handler list, the owner map and the client
 * counts change together under one mutex, and calls into handlers are made after it is released.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanServer.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Value;

AGScanEnvironment AGScanServer::daemonEnvironment(const AGDaemonCollaborators& c) {
  // Checked here because the callbacks below use the manager without testing it for null.
  if (!c.quarantine) throw std::invalid_argument("AGScanServer::daemonEnvironment: quarantine is not set");
  if (!c.restoreEngineFiles)
    throw std::invalid_argument("AGScanServer::daemonEnvironment: restoreEngineFiles is not set");
  AGScanEnvironment env;
  env.sender = c.sender;
  // The callbacks keep this plain pointer, so the quarantine manager must outlive every copy of
  // the environment.
  AGQuarantineManager* manager = c.quarantine;
  env.quarantine = [manager](const std::string& path, const VirusInfo& virusInfo, const std::string& cloudMd5) {
    return manager->moveToQuarantineWithFilePath(path, virusInfo, cloudMd5);
  };
  env.recordDetection = [manager](const std::string& path, const std::string& md5) {
    manager->recordDetection(path, md5);
  };
  env.engineFactory = FileScanner::engineFactoryRestoring(c.restoreEngineFiles);
  env.mountTable = &platform::fs::mountTable;
  env.usersDir = platform::root::usersFolder();
  // The data volume of the macOS layout is, on Linux, the root file system.
  env.dataVolumeDir = platform::root::path("/");
  // Several full scans at once share the cores instead of starting engines for each past them.
  env.engineSlots = std::make_shared<ScanEngineSlots>(AGScanTaskHandler::coresForEngines());
  return env;
}

AGScanServer& AGScanServer::sharedInstance() { return AGInstalled<AGScanServer>::get(); }

void AGScanServer::installShared(std::shared_ptr<AGScanServer> instance) {
  AGInstalled<AGScanServer>::install(std::move(instance));
}

AGScanServer::AGScanServer(AGScanEnvironment environment, AGXpcService* xpcService)
    : env_(std::move(environment)), xpcService_(xpcService) {
  env_.requireComplete();
}

AGScanServer::~AGScanServer() {
  // Unregistering comes first, so that new scan messages stop before the running tasks are
  // cancelled.
  if (xpcService_) xpcService_->removeMessageHandlerDeleagte(this);
  // Handlers call back into the server: end them before it goes.
  for (const auto& handler : taskHandlers()) {
    if (auto task = handler->curScanTask()) handler->cancelScanTask(*task);
  }
  waitUntilIdle(std::chrono::minutes(1));
}

void AGScanServer::start() {
  if (!xpcService_) {
    AG_LOG("the scan server has no XPC service to register with: no scan message reaches it");
    return;
  }
  xpcService_->addMessageHandlerDeleagte(this);
}

void AGScanServer::didReceiveMessageId(uint64_t messageId, const Value& messageData, uint64_t from,
                                       const AGPeerIdentity& sender) {
  // Messages from the service always carry a sender, so the peer is null only when the daemon's
  // own code calls the two methods directly. Other message ids are ignored.
  switch (messageId) {
    case kAGMsgScanTask:
      didReceiveScanMessage(messageData, from, &sender);
      break;
    case kAGMsgCancelScanTask:
      didReceiveCancelScanMessage(messageData, from, &sender);
      break;
    default:
      break;
  }
}

// Decides under the lock whether the task starts, waits or is refused. With limits of 3 and 16, a
// client's first three tasks start, the next sixteen wait and the twentieth is refused if none has
// ended by then.
void AGScanServer::didReceiveScanMessage(const Value& messageData, uint64_t fromClient, const AGPeerIdentity* peer) {
  AG_LOG("messageData = %@", messageData);
  auto task = messageData.objectAs<AGTrojanScanTask>();
  if (!task) {
    AG_LOG("messageData is wrong");
    return;
  }
  // Without a peer the access stays null and the connection 0, which marks a task of the daemon
  // itself.
  Waiting w{task, fromClient, nullptr, 0};
  const std::string client = clientName(peer);
  if (peer) {
    w.access = std::make_shared<PeerFileAccess>(peer->uid(), peer->gid());
    w.connectionId = peer->connectionId;
  }
  {
    std::lock_guard lock(mutex_);
    Client& c = clients_[client];
    if (c.running >= kMaxRunningTasksPerClient) {
      if (c.waiting.size() < kMaxWaitingTasksPerClient) {
        AG_LOG("%@ runs %lu scan tasks: this one waits for one of them to end", client, (unsigned long)c.running);
        c.waiting.push_back(std::move(w));
        return;
      }
      AG_LOG("scan task refused: %@ has %lu scan tasks waiting", client, (unsigned long)c.waiting.size());
      // A background task is refused with a log line only; other tasks get a finished message
      // carrying the error.
      if (!task->background)
        env_.sender->replyMessageData(AGScanTaskHandler::criticalErrorPayload(task, AGScanTaskHandler::kErrorTooManyTasks,
                                                                              "too many scan tasks"),
                                      kAGMsgScanTaskFinished, fromClient, w.connectionId);
      return;
    }
    // The place is taken before the lock is released, so two messages arriving together cannot
    // both claim the last one.
    ++c.running;
  }
  startTask(client, std::move(w));
}

void AGScanServer::startTask(const std::string& client, Waiting w) {
  auto handler = AGScanTaskHandler::create(env_, this);
  {
    std::lock_guard lock(mutex_);
    // Registered before the work starts, because a task that ends at once calls
    // handlerFinishedTask, which has to find the handler and its client.
    taskHandlers_.push_back(handler);
    clientOf_[handler.get()] = client;
  }
  handler->handleScanTask(w.task, w.fromClient, std::move(w.access), w.connectionId);
}

// The key depends on the user alone, for example "uid 501", so several connections of one user
// share the same limits.
std::string AGScanServer::clientName(const AGPeerIdentity* peer) {
  return peer ? "uid " + std::to_string(peer->uid()) : std::string("daemon");
}

void AGScanServer::didReceiveCancelScanMessage(const Value& messageData, uint64_t, const AGPeerIdentity* peer) {
  auto task = messageData.objectAs<AGTrojanScanTask>();
  if (!task) {
    AG_LOG("messageData is wrong");
    return;
  }
  // A user cancels only her own tasks; root, administrators and the daemon's own callers anybody's.
  const bool everyone = !peer || peer->isAdministrator();
  const std::string client = clientName(peer);
  std::vector<std::shared_ptr<AGScanTaskHandler>> handlers;
  {
    // Removes equal waiting tasks and collects the permitted handlers under one lock.
    std::lock_guard lock(mutex_);
    for (auto& [name, c] : clients_)
      if (everyone || name == client)
        std::erase_if(c.waiting, [&](const Waiting& w) { return w.task->isEqualToTrojanScanTask(*task); });
    for (const auto& handler : taskHandlers_)
      if (auto owner = clientOf_.find(handler.get());
          everyone || (owner != clientOf_.end() && owner->second == client))
        handlers.push_back(handler);
  }
  // Called after the lock is released: a handler may report its end from here, and
  // handlerFinishedTask takes the same mutex, which is not recursive.
  for (const auto& handler : handlers) handler->cancelScanTask(*task);
}

// Drops the ended handler and settles its client's place. With 3 running and 2 waiting, running
// stays at 3 and one task is left waiting; with none waiting, running falls to 2.
void AGScanServer::handlerFinishedTask(AGScanTaskHandler& handler, const AGTrojanScanTaskRef& task) {
  AG_LOG("task finshed, %@", task);
  std::shared_ptr<AGScanTaskHandler> dropped;  // released outside the lock
  std::optional<Waiting> next;
  std::string client;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(taskHandlers_.begin(), taskHandlers_.end(),
                           [&](const auto& h) { return h.get() == &handler; });
    if (it != taskHandlers_.end()) {
      dropped = std::move(*it);
      taskHandlers_.erase(it);
    }
    if (auto owner = clientOf_.find(&handler); owner != clientOf_.end()) {
      client = owner->second;
      clientOf_.erase(owner);
      Client& c = clients_[client];
      if (!c.waiting.empty()) {
        next = std::move(c.waiting.front());  // the ended task's place goes to the next one
        c.waiting.pop_front();
      } else {
        --c.running;
        // Idle clients are removed, since waitUntilIdle takes an empty map as the sign that no
        // place is in use.
        if (c.running == 0) clients_.erase(client);
      }
    }
    // When a waiting task takes over, the server is not idle yet, so waiters are not woken here.
    if (!next) changed_.notify_all();
  }
  // Started from another thread: this one may be the ended task's own reply queue.
  if (next) {
    platform::dispatch::Queue::global().async([this, client, w = std::move(*next)]() mutable {
      startTask(client, std::move(w));
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }
}

size_t AGScanServer::waitingTaskCount() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [name, c] : clients_) n += c.waiting.size();
  return n;
}

void AGScanServer::sendMsgToMainAppStartFastScan() {
  env_.sender->sendMessageData(Value(std::string(kAGEmptyMessage)), kAGMsgFastScan, kAGNodeApp);
}

std::vector<std::shared_ptr<AGScanTaskHandler>> AGScanServer::taskHandlers() const {
  std::lock_guard lock(mutex_);
  return taskHandlers_;
}

bool AGScanServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Both conditions are needed: during a handover the handler list can be empty for a moment,
  // while the client's entry still holds the place of the task about to start.
  return changed_.wait_for(lock, timeout, [&] { return taskHandlers_.empty() && clients_.empty(); });
}
