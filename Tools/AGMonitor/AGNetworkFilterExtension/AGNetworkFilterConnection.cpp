#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterConnection.h"

#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterInterfaces.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterLog.h"
#include "frameworks/AGCommon/AGConsoleUser.h"
#include "platform/log/Log.h"
#include "platform/netfilter/SystemExtension.h"

using platform::Array;
using platform::Value;
using platform::xpc::Connection;

namespace {

// What a connection exports: calls reach the connection object while it lives.
class ExportedConnection final : public platform::xpc::ExportedObject {
 public:
  explicit ExportedConnection(std::weak_ptr<AGNetworkFilterConnection> owner) : owner_(std::move(owner)) {}
  void invoke(const std::string& selector, const Array&, platform::xpc::Reply reply) override {
    auto owner = owner_.lock();
    if (selector != kAGRegisterWithCompletionSelector || !owner) {
      reply(Array{Value(false)});
      return;
    }
    owner->registerWithCompletion([reply](bool ok) { reply(Array{Value(ok)}); });
  }

 private:
  std::weak_ptr<AGNetworkFilterConnection> owner_;
};

}  // namespace

AGNetworkFilterConnection& AGNetworkFilterConnection::defaultConnection() {
  static auto* instance = new std::shared_ptr<AGNetworkFilterConnection>(
      create(platform::codesign::SystemCodeSigning::shared()));
  return **instance;
}

std::shared_ptr<AGNetworkFilterConnection> AGNetworkFilterConnection::create(
    std::shared_ptr<platform::codesign::CodeSigning> codeSigning) {
  return std::shared_ptr<AGNetworkFilterConnection>(new AGNetworkFilterConnection(std::move(codeSigning)));
}

AGNetworkFilterConnection::AGNetworkFilterConnection(std::shared_ptr<platform::codesign::CodeSigning> codeSigning)
    : codeSigning_(std::move(codeSigning)) {}

std::optional<std::string> AGNetworkFilterConnection::networkExtensionMachServiceNameFromBundle(
    const std::string& bundlePath) {
  std::string name = platform::netfilter::networkExtensionValue(bundlePath, "NEMachServiceName");
  if (name.empty()) return std::nullopt;
  return name;
}

void AGNetworkFilterConnection::initilization(const std::string& bundlePath) {
  auto name = networkExtensionMachServiceNameFromBundle(bundlePath.empty() ? platform::netfilter::mainBundlePath()
                                                                           : bundlePath);
  if (!name) {
    AGNetworkFilterLog(AGLogType::Error, "🪙 Initilization failed, mach service name is missing from the Info.plist");
    return;
  }
  auto listener = platform::xpc::Listener::forService(*name);
  if (!listener) {
    AG_LOG_PLAIN("cannot listen on %s: %@", *name, listener.error());
    return;
  }
  (*listener)->setCodeSigning(codeSigning_);
  std::weak_ptr<AGNetworkFilterConnection> weak = weak_from_this();
  std::weak_ptr<platform::xpc::Listener> weakListener = *listener;
  (*listener)->setDelegate([weak, weakListener](const std::shared_ptr<Connection>& connection) {
    auto self = weak.lock();
    auto l = weakListener.lock();
    return self && self->listenerShouldAcceptNewConnection(l.get(), connection);
  });
  {
    std::lock_guard lock(mu_);
    listener_ = *listener;
  }
  (*listener)->resume();
}

bool AGNetworkFilterConnection::listenerShouldAcceptNewConnection(platform::xpc::Listener*,
                                                                 const std::shared_ptr<Connection>& connection) {
  auto task = codeSigning_ ? codeSigning_->createTask(connection->auditToken()) : nullptr;
  if (!task || codeSigning_->validate(task, kAGMonitorRequirement) != platform::codesign::errSecSuccess) {
    AG_LOG_PLAIN("refused %s: not the monitor", connection->description());
    return false;
  }
  uid_t peer = connection->auditToken().euid();
  if (peer != 0) {
    auto console = AGActiveConsoleUid();
    if (!console || *console != peer) {
      AG_LOG_PLAIN("refused %s: the monitor of user %u, not of the console user", connection->description(),
                   unsigned(peer));
      return false;
    }
  }
  connection->setExportedInterface(AGNetworkFilterExtensionConnectionProtocol());
  connection->setExportedObject(std::make_shared<ExportedConnection>(weak_from_this()));
  connection->setRemoteInterface(AGNetworkFilterHandlerProtocol());
  std::weak_ptr<AGNetworkFilterConnection> weak = weak_from_this();
  const Connection* raw = connection.get();
  auto clear = [weak, raw] {
    if (auto self = weak.lock()) self->forget(raw);
  };
  connection->setInvalidationHandler(clear);
  connection->setInterruptionHandler(clear);
  setCurrentConnection(connection);
  connection->resume();
  return true;
}

void AGNetworkFilterConnection::registerWithCompletion(const std::function<void(bool)>& completion) {
  AGNetworkFilterLog(AGLogType::Default, "🪙 Monitor registered");
  if (completion) completion(true);
}

bool AGNetworkFilterConnection::commitFilterFlow(const platform::netfilter::FilterFlowRef& flow, FilterHandler handler) {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<std::atomic<size_t>> unanswered;
  {
    std::lock_guard lock(mu_);
    connection = currentConnection_;
    unanswered = unanswered_;
  }
  if (!connection) {
    AGNetworkFilterLog(AGLogType::Fault, "🪙 Cannot filter flow because the monitor isn't registered");
    return false;
  }
  // The question waits for its answer until the reply or the error, whichever comes first, once.
  unanswered->fetch_add(1);
  auto answered = [unanswered, once = std::make_shared<std::atomic<bool>>(false)] {
    if (!once->exchange(true)) unanswered->fetch_sub(1);
  };
  std::weak_ptr<AGNetworkFilterConnection> weak = weak_from_this();
  std::weak_ptr<Connection> failed = connection;
  auto proxy = connection->remoteObjectProxy([weak, failed, handler, answered](const platform::Error& error) {
    answered();
    AGNetworkFilterLog(AGLogType::Error, platform::log::format("🪙 Failed to filter with monitor: %@",
                                                               error.localizedDescription()));
    if (auto c = failed.lock()) {
      if (auto self = weak.lock()) self->forget(c.get());
      c->invalidate();
    }
    if (handler) handler(false);
  });
  proxy.call(kAGFilterFlowSelector, Array{Value(flow->toDictionary())}, [handler, answered](const Array& results) {
    answered();
    bool drop = !results.empty() && results[0].boolValue();
    if (handler) handler(drop);
  });
  return true;
}

bool AGNetworkFilterConnection::canAskAtOnce() const {
  std::lock_guard lock(mu_);
  return currentConnection_ && unanswered_ && unanswered_->load() < kMaxUnansweredAtOnce;
}

void AGNetworkFilterConnection::registerFlowFilterHandler(std::shared_ptr<platform::xpc::ExportedObject> handler,
                                                          const std::string& extensionBundlePath,
                                                          std::function<void(bool)> completion) {
  if (currentConnection()) {
    AGNetworkFilterLog(AGLogType::Default, "🪙 Already registered connection");
    if (completion) completion(true);
    return;
  }
  auto name = networkExtensionMachServiceNameFromBundle(extensionBundlePath);
  if (!name) {
    AGNetworkFilterLog(AGLogType::Default, "🪙 Register failed, mach service name is missing from the Info.plist");
    if (completion) completion(false);
    return;
  }
  platform::xpc::ConnectionOptions options;
  options.privileged = true;
  auto connection = Connection::toService(*name, options);
  connection->setExportedInterface(AGNetworkFilterHandlerProtocol());
  connection->setExportedObject(std::move(handler));
  connection->setRemoteInterface(AGNetworkFilterExtensionConnectionProtocol());
  std::weak_ptr<AGNetworkFilterConnection> weak = weak_from_this();
  const Connection* raw = connection.get();
  auto broken = [weak, raw] {
    if (auto self = weak.lock()) self->broke(raw);
  };
  connection->setInvalidationHandler(broken);
  connection->setInterruptionHandler(broken);
  setCurrentConnection(connection);
  connection->resume();
  std::weak_ptr<Connection> weakConnection = connection;
  auto proxy = connection->remoteObjectProxy([weak, weakConnection, completion](const platform::Error& error) {
    AGNetworkFilterLog(AGLogType::Default, platform::log::format("🪙 Failed to register with the provider: %@",
                                                                 error.localizedDescription()));
    if (auto c = weakConnection.lock()) {
      if (auto self = weak.lock()) self->broke(c.get());
      c->invalidate();
    }
    if (completion) completion(false);
  });
  proxy.call(kAGRegisterWithCompletionSelector, Array{}, [completion](const Array& results) {
    if (completion) completion(!results.empty() && results[0].boolValue());
  });
}

void AGNetworkFilterConnection::invalidateConnection() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    connection = std::move(currentConnection_);
  }
  if (connection) connection->invalidate();
}

bool AGNetworkFilterConnection::isEstablished() const { return currentConnection() != nullptr; }

std::shared_ptr<Connection> AGNetworkFilterConnection::currentConnection() const {
  std::lock_guard lock(mu_);
  return currentConnection_;
}

std::shared_ptr<platform::xpc::Listener> AGNetworkFilterConnection::listener() const {
  std::lock_guard lock(mu_);
  return listener_;
}

void AGNetworkFilterConnection::setCurrentConnection(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mu_);
  currentConnection_ = std::move(connection);
  unanswered_ = std::make_shared<std::atomic<size_t>>(0);
}

bool AGNetworkFilterConnection::forget(const Connection* connection) {
  std::lock_guard lock(mu_);
  if (currentConnection_.get() != connection) return false;
  currentConnection_.reset();
  return true;
}

void AGNetworkFilterConnection::broke(const Connection* connection) {
  if (!forget(connection)) return;
  std::function<void()> lost;
  {
    std::lock_guard lock(mu_);
    lost = lost_;
  }
  if (lost) lost();
}

void AGNetworkFilterConnection::setConnectionLostHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  lost_ = std::move(handler);
}
