// The daemon's scan server: serves message 100 (start a scan task) and 101 (cancel every running
// task equal to the payload: of the sender's own user only, unless root or an administrator sends
// it). Each task gets its own AGScanTaskHandler, and so its own enumerator,
// scanner and engine process; several tasks run at the same time. A handler is dropped when its
// task has ended (finished, cancelled, or unable to start).
//
// Bounds: one client (the requesting peer's user; the daemon's own callers count as one) runs at
// most kMaxRunningTasksPerClient tasks at once; its further tasks wait in order and start as its
// running ones end (a 101 removes an equal waiting task too). At most kMaxWaitingTasksPerClient
// wait; a task beyond that is refused with a 157 carrying an AGScanCriticalError.
//
// A chosen-paths task of a peer walks only what the peer's user may read (AGScanTaskHandler), and
// every reply of a peer's task, a refusal included, goes back on the connection that asked for it.
//
// Thread-safety: messages arrive on the XPC delivery queues; the list of handlers is guarded by the
// server's lock, which is never held while a handler works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/Common/AGDaemonCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanTaskHandler.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "frameworks/AGCommon/AGXpcService.h"

class AGXpcService;

class AGScanServer : public AGXpcMessageHandleDelegate, public AGScanTaskHandlerDelegate {
 public:
  static constexpr const char* kInstalledName = "AGScanServer";
  // The server the composition root installed (std::logic_error when none is).
  static AGScanServer& sharedInstance();
  static void installShared(std::shared_ptr<AGScanServer> instance);
  // The daemon's environment: the root's sender and quarantine store, the system's engines, and
  // the users' folder and data volume under the root.
  static AGScanEnvironment daemonEnvironment(const AGDaemonCollaborators& collaborators);

  // start() registers the server with xpcService (none: it logs that no message will reach it).
  explicit AGScanServer(AGScanEnvironment environment, AGXpcService* xpcService = nullptr);
  ~AGScanServer() override;
  AGScanServer(const AGScanServer&) = delete;
  AGScanServer& operator=(const AGScanServer&) = delete;

  void start();

  AGMessageOwner messageOwner() const override { return AGMessageOwner::ScanServer; }
  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                           const AGPeerIdentity& sender) override;
  static constexpr size_t kMaxRunningTasksPerClient = 3;
  static constexpr size_t kMaxWaitingTasksPerClient = 16;

  // A task of sender (none: one of the daemon's own callers).
  void didReceiveScanMessage(const platform::Value& messageData, uint64_t fromClient, const AGPeerIdentity* peer);
  // Cancels the equal tasks of the sender's user (peer: root's and an administrator's cancel, and
  // one of the daemon's own callers, none, cancels every user's).
  void didReceiveCancelScanMessage(const platform::Value& messageData, uint64_t fromClient,
                                   const AGPeerIdentity* peer = nullptr);
  void handlerFinishedTask(AGScanTaskHandler& handler, const AGTrojanScanTaskRef& task) override;
  // Message 500 to node 2 (start a quick scan); the system does not call it at present.
  void sendMsgToMainAppStartFastScan();

  // A copy of the running handlers.
  std::vector<std::shared_ptr<AGScanTaskHandler>> taskHandlers() const;
  // The tasks waiting for a client's running ones, all clients together.
  size_t waitingTaskCount() const;
  // Waits until no handler runs; false when timeout passed first (tests, shutdown).
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  // A task of a client that waits for one of the client's running tasks to end.
  struct Waiting {
    AGTrojanScanTaskRef task;
    uint64_t fromClient;
    std::shared_ptr<const PeerFileAccess> access;
    uint64_t connectionId;  // the asker's connection, which every reply of the task goes back on
  };
  struct Client {
    size_t running = 0;
    std::deque<Waiting> waiting;
  };
  void startTask(const std::string& client, Waiting w);
  // The client a sender's tasks are counted and cancelled under: its user.
  static std::string clientName(const AGPeerIdentity* peer);

  AGScanEnvironment env_;
  AGXpcService* xpcService_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<AGScanTaskHandler>> taskHandlers_;
  std::map<const AGScanTaskHandler*, std::string> clientOf_;  // running handler -> its client
  std::map<std::string, Client> clients_;
};
