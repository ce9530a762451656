// The application's link to the daemon and the helper: the current connection to the daemon's
// service, a one-off test connection to the helper, and the serial queue "xpc_service_serial_queue"
// on which envelopes are handed to the connection.
//
// Both connections have AGXpcInterface as remote and exported interface and export the shared
// AGXpcService, so the daemon's messages arrive on the same connection the application sends on.
// A connection that lost its daemon (the daemon restarted) connects again on the next send; the
// current one losing it is reported to the manager's daemon link as an unreachable daemon.
//
// connectToDaemon() replaces the current connection; the replaced one is not invalidated, and
// blocks already queued with its proxies still send on it. Reading and replacing the connection are
// atomic with respect to each other.
//
// sharedManager() is the instance the application's composition root built and installed
// (AGAppLink); it builds nothing, and a call before one is installed throws std::logic_error.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/Connection.h"

class AGDaemonLink;

class AGMainXpcManager {
 public:
  struct Options {
    std::string daemonService = kAGDaemonServiceName;
    std::string helperService = kAGHelperServiceName;
    // The object exported on both connections; none: AGXpcService::sharedPtr().
    std::shared_ptr<platform::xpc::ExportedObject> exportedObject;
    // How long the connection test waits for the daemon's answer (platform clock).
    platform::clock::Duration testConnectionTimeout = platform::clock::seconds(30);
    // Where what the manager and its senders learn of the daemon's reachability goes; none: a link
    // of the manager's own that nobody follows.
    std::shared_ptr<AGDaemonLink> daemonLink;
  };

  static constexpr const char* kInstalledName = "AGMainXpcManager";
  // The installed manager (std::logic_error when none is).
  static AGMainXpcManager& sharedManager();
  // The same, kept alive for as long as the caller holds it (callers that wait).
  static std::shared_ptr<AGMainXpcManager> sharedPtr();

  // Creates the serial queue, then connects to the daemon.
  explicit AGMainXpcManager(Options options);
  AGMainXpcManager() : AGMainXpcManager(Options{}) {}

  void connectToDaemon();
  void connectToDaemonHelper();
  // Connects when no connection has been made yet.
  void checkConnection();

  // A proxy of the current connection whose failures log "error = %@"; an empty proxy when the
  // connection failed before the proxy was handed out.
  platform::xpc::Proxy getAsyncXpcService();
  platform::xpc::Proxy getSyncXpcService();
  // A proxy of the current connection with the caller's error handler (after the log line).
  platform::xpc::Proxy asyncProxyWithErrorHandler(platform::xpc::ErrorHandler onError);

  void addTaskToQueueWithAsync(platform::dispatch::Block block);
  void addTaskToQueueWithSync(const platform::dispatch::Block& block);
  // Waits until every block queued before the call has run, for at most timeout; whether it did.
  bool drainQueue(platform::clock::Duration timeout);

  std::shared_ptr<platform::xpc::Connection> connection() const;
  platform::dispatch::Queue xpcSyncQueue() const { return xpcSyncQueue_; }
  // Created empty on first read; nothing adds to it.
  std::vector<std::shared_ptr<platform::xpc::Connection>>& connections();
  const Options& options() const { return options_; }
  const std::shared_ptr<AGDaemonLink>& daemonLink() const { return options_.daemonLink; }

 private:
  std::shared_ptr<platform::xpc::Connection> makeConnection(const std::string& service);
  platform::xpc::Proxy proxy(bool synchronous, platform::xpc::ErrorHandler extra);

  Options options_;
  platform::dispatch::Queue xpcSyncQueue_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::xpc::Connection> connection_;
  // Which connection is current, for the connections' own handlers (which may outlive the manager):
  // compared, never dereferenced.
  std::shared_ptr<std::atomic<const platform::xpc::Connection*>> current_ =
      std::make_shared<std::atomic<const platform::xpc::Connection*>>(nullptr);
  std::unique_ptr<std::vector<std::shared_ptr<platform::xpc::Connection>>> connections_;
};
