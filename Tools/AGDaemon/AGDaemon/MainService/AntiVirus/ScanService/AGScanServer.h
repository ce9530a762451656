// The daemon's scan server: serves message 100 (start a scan task) and 101 (cancel every running
// task equal to the payload). Each task gets its own AGScanTaskHandler, and so its own enumerator,
// scanner and engine process; several tasks run at the same time. A handler is dropped when its
// task has ended (finished, cancelled, or unable to start).
//
// Thread-safety: messages arrive on the XPC delivery queues; the list of handlers is guarded by the
// server's lock, which is never held while a handler works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGScanTaskHandler.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"

class AGXpcService;

class AGScanServer : public AGXpcMessageHandleDelegate, public AGScanTaskHandlerDelegate {
 public:
  // The installed server; without one, a server on the daemon's environment (built on first use).
  static AGScanServer& sharedInstance();
  // Installs the server sharedInstance() returns (non-owning; null uninstalls).
  static void setSharedInstance(AGScanServer* server);
  // The daemon's environment: its XPC sender, the system's engines, the quarantine manager, and
  // the users' folder and data volume under the root.
  static AGScanEnvironment daemonEnvironment();

  // start() registers the server with xpcService (AGXpcService::sharedInstance() when null).
  explicit AGScanServer(AGScanEnvironment environment, AGXpcService* xpcService = nullptr);
  ~AGScanServer() override;
  AGScanServer(const AGScanServer&) = delete;
  AGScanServer& operator=(const AGScanServer&) = delete;

  void start();

  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from) override;
  void didReceiveScanMessage(const platform::Value& messageData, uint64_t fromClient);
  void didReceiveCancelScanMessage(const platform::Value& messageData, uint64_t fromClient);
  void handlerFinishedTask(AGScanTaskHandler& handler, const AGTrojanScanTaskRef& task) override;
  // Message 500 to node 2 (start a quick scan); the system does not call it at present.
  void sendMsgToMainAppStartFastScan();

  // A copy of the running handlers.
  std::vector<std::shared_ptr<AGScanTaskHandler>> taskHandlers() const;
  // Waits until no handler runs; false when timeout passed first (tests, shutdown).
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  AGScanEnvironment env_;
  AGXpcService* xpcService_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<AGScanTaskHandler>> taskHandlers_;
};
