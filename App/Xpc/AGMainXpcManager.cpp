/*
 * Owns the application's connection to the daemon and hands out proxies on it. A request for a
 * proxy first connects if there is no connection, then reads the current one under mu_. Proxy
 * errors go to the log and the caller's handler, while an interruption of the current connection
 * goes to the daemon link.
 */
#include "App/Xpc/AGMainXpcManager.h"

#include <atomic>
#include <condition_variable>

#include "App/Xpc/AGDaemonLink.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/log/Log.h"

using platform::xpc::Connection;
using platform::xpc::Proxy;

AGMainXpcManager& AGMainXpcManager::sharedManager() { return AGInstalled<AGMainXpcManager>::get(); }

std::shared_ptr<AGMainXpcManager> AGMainXpcManager::sharedPtr() {
  auto manager = AGInstalled<AGMainXpcManager>::ifInstalled();
  if (!manager) throw std::logic_error(std::string(kInstalledName) + ": no instance installed");
  return manager;
}

AGMainXpcManager::AGMainXpcManager(Options options)
    : options_(std::move(options)), xpcSyncQueue_(platform::dispatch::Queue::serial("xpc_service_serial_queue")) {
  // The defaults come before connecting, because makeConnection exports the object and the
  // interruption handler captures the link. A connection that cannot be made does not fail
  // construction; proxy() tries again.
  if (!options_.exportedObject) options_.exportedObject = AGXpcService::sharedPtr();
  if (!options_.daemonLink) options_.daemonLink = std::make_shared<AGDaemonLink>();
  connectToDaemon();
}

std::shared_ptr<Connection> AGMainXpcManager::makeConnection(const std::string& service) {
  auto connection = Connection::toService(service, {.privileged = true});
  if (!connection) {
    AG_LOG("Failed to connect...");
    return nullptr;
  }
  // Interfaces and exported object are in place before resume(), since the daemon's messages may
  // arrive from then on.
  connection->setRemoteInterface(agXpcInterface());
  connection->setExportedInterface(agXpcInterface());
  connection->setExportedObject(options_.exportedObject);
  connection->resume();
  AG_LOG("connection = %@", connection->description());
  return connection;
}

void AGMainXpcManager::connectToDaemon() {
  AG_LOG("connect to Daemon");
  auto connection = makeConnection(options_.daemonService);
  // On failure the previous connection, if there is one, stays current.
  if (!connection) return;
  // The current connection losing its daemon (it ended or restarted) is a link that failed: the
  // pages learn it at once, and the next send connects again.
  Connection* raw = connection.get();
  // An interruption of a replaced connection no longer matches current_ and says nothing about the
  // link in use.
  connection->setInterruptionHandler([current = current_, raw, link = options_.daemonLink] {
    if (current->load() == raw) link->reportUnreachable("the daemon's connection was interrupted");
  });
  current_->store(raw);
  // Declared outside the lock, so that the old connection, if this is its last reference, is
  // destroyed after mu_ is free.
  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::move(connection_);
    connection_ = std::move(connection);
  }
}

void AGMainXpcManager::connectToDaemonHelper() {
  AG_LOG("connect to Daemon helper");
  auto connection = makeConnection(options_.helperService);
  if (!connection) return;
  // Nothing stores the connection: the pending call keeps it until its reply or its error.
  auto keep = std::make_shared<std::shared_ptr<Connection>>(connection);
  auto proxy = connection->remoteObjectProxy([keep](const platform::Error& error) {
    AG_LOG("error = %@", error);
    // Both handlers capture keep, which holds the connection; emptying it on either outcome stops
    // them from keeping the connection alive.
    keep->reset();
  });
  proxy.call(kAGSelTestConnection, {}, [keep](const platform::Array& results) {
    AG_LOG("result = %@", results.empty() ? platform::Value() : results[0]);
    keep->reset();
  });
}

void AGMainXpcManager::checkConnection() {
  bool none;
  {
    std::lock_guard lock(mu_);
    none = !connection_;
  }
  // connectToDaemon takes mu_ itself, so it is called after the lock above is released.
  if (none) {
    AG_LOG("connection is nil");
    connectToDaemon();
  }
}

std::shared_ptr<Connection> AGMainXpcManager::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

Proxy AGMainXpcManager::proxy(bool synchronous, platform::xpc::ErrorHandler extra) {
  checkConnection();
  auto connection = this->connection();
  // The handler in extra is not called here; the caller learns of the failure from the empty
  // proxy.
  if (!connection) return {};
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto onError = [failed, extra = std::move(extra)](const platform::Error& error) {
    AG_LOG("error = %@", error);
    failed->store(true);
    if (extra) extra(error);
  };
  Proxy p = synchronous ? connection->synchronousRemoteObjectProxy(onError) : connection->remoteObjectProxy(onError);
  // onError may already have run while the proxy was being made, hence the flag shared with it.
  return failed->load() ? Proxy() : p;
}

Proxy AGMainXpcManager::getAsyncXpcService() { return proxy(false, {}); }
Proxy AGMainXpcManager::getSyncXpcService() { return proxy(true, {}); }
Proxy AGMainXpcManager::asyncProxyWithErrorHandler(platform::xpc::ErrorHandler onError) {
  return proxy(false, std::move(onError));
}

void AGMainXpcManager::addTaskToQueueWithAsync(platform::dispatch::Block block) { xpcSyncQueue_.async(std::move(block)); }

void AGMainXpcManager::addTaskToQueueWithSync(const platform::dispatch::Block& block) { xpcSyncQueue_.sync(block); }

bool AGMainXpcManager::drainQueue(platform::clock::Duration timeout) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  // The queue is serial, so this marker runs after the blocks queued before it. It shares State,
  // so a marker that runs after a time-out still has valid memory to write to.
  xpcSyncQueue_.async([state] {
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  return platform::clock::waitFor(lock, state->cv, timeout, [&] { return state->done; });
}

std::vector<std::shared_ptr<Connection>>& AGMainXpcManager::connections() {
  std::lock_guard lock(mu_);
  if (!connections_) connections_ = std::make_unique<std::vector<std::shared_ptr<Connection>>>();
  return *connections_;
}
