/*
 * Holds both ends of the link over which a network filter asks a monitor whether to drop a flow.
 * On the filter's side, initilization opens the listener, each accepted peer becomes the Judge of
 * its uid, and commitFilterFlow puts a flow to the judge that judgeFor picks. On the monitor's
 * side, registerFlowFilterHandler connects to the same service and exports the object that
 * answers. mu_ guards the judges, connection, listener and lost handler, while each Judge has its
 * own lock for its waiting questions; where both are held, mu_ is taken first.
 */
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
  // The reference is weak because the owner holds the judge, the judge the connection, and the
  // connection this object; a strong one would close the ring and none would be freed.
  explicit ExportedConnection(std::weak_ptr<AGNetworkFilterConnection> owner) : owner_(std::move(owner)) {}
  void invoke(const std::string& selector, const Array&, platform::xpc::Reply reply) override {
    auto owner = owner_.lock();
    // An unknown selector or a vanished owner is answered with false, so the caller's completion
    // still runs instead of waiting for a reply.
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

// The pointer is allocated and never deleted, so the shared instance is not destroyed at exit
// while connection callbacks may still run.
AGNetworkFilterConnection& AGNetworkFilterConnection::defaultConnection() {
  static auto* instance = new std::shared_ptr<AGNetworkFilterConnection>(
      create(platform::codesign::SystemCodeSigning::shared()));
  return **instance;
}

// Objects need a shared_ptr owner, because the handlers get their weak references from
// weak_from_this, which is empty without one.
std::shared_ptr<AGNetworkFilterConnection> AGNetworkFilterConnection::create(
    std::shared_ptr<platform::codesign::CodeSigning> codeSigning) {
  return std::shared_ptr<AGNetworkFilterConnection>(new AGNetworkFilterConnection(std::move(codeSigning)));
}

AGNetworkFilterConnection::AGNetworkFilterConnection(std::shared_ptr<platform::codesign::CodeSigning> codeSigning)
    : codeSigning_(std::move(codeSigning)) {}

// An empty value is treated like a missing key, so callers have one case to check.
std::optional<std::string> AGNetworkFilterConnection::networkExtensionMachServiceNameFromBundle(
    const std::string& bundlePath) {
  std::string name = platform::netfilter::networkExtensionValue(bundlePath, "NEMachServiceName");
  if (name.empty()) return std::nullopt;
  return name;
}

// An empty path means the main bundle. Failures are only logged; listener() then keeps returning
// what it did before.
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
  // Weak, because the delegate is stored in the listener, which would otherwise keep itself alive.
  std::weak_ptr<platform::xpc::Listener> weakListener = *listener;
  (*listener)->setDelegate([weak, weakListener](const std::shared_ptr<Connection>& connection) {
    auto self = weak.lock();
    auto l = weakListener.lock();
    return self && self->listenerShouldAcceptNewConnection(l.get(), connection);
  });
  {
    // Stored before resume, so listener() already finds it when the first connection arrives. The
    // lock is released first, as accepting a connection takes mu_ too.
    std::lock_guard lock(mu_);
    listener_ = *listener;
  }
  (*listener)->resume();
}

// Two checks must pass before anything is exported: the peer's code must meet the monitor's
// requirement, and its user must be root or the active console user. With user 501 at the console,
// a monitor of 502 is refused and one of 0 is accepted.
bool AGNetworkFilterConnection::listenerShouldAcceptNewConnection(platform::xpc::Listener*,
                                                                 const std::shared_ptr<Connection>& connection) {
  // Without a code signing object there is no task, and the peer is refused rather than let in
  // unchecked.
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
  // Used only to compare addresses in forget, never followed. A shared_ptr in the connection's own
  // handlers would keep the connection alive.
  const Connection* raw = connection.get();
  auto clear = [weak, raw] {
    if (auto self = weak.lock()) self->forget(raw);
  };
  connection->setInvalidationHandler(clear);
  connection->setInterruptionHandler(clear);
  // Must come before resume: if the connection ended before its judge was recorded, forget would
  // find nothing and the dead judge would then be added and stay.
  addJudge(peer, connection);
  connection->resume();
  return true;
}

// Changes no state: the judge was added when the connection was accepted, so this only confirms to
// the monitor that it got through.
void AGNetworkFilterConnection::registerWithCompletion(const std::function<void(bool)>& completion) {
  AGNetworkFilterLog(AGLogType::Default, "🪙 Monitor registered");
  if (completion) completion(true);
}

// The caller holds mu. No timer runs: overdue questions are counted here, when the next flow looks
// for a judge. Looking only at the front is enough because questions are queued in order of time.
// Reaching kMissedInARow stalls the judge, and the flag keeps the log to one line per stall.
bool AGNetworkFilterConnection::Judge::mayAskLocked() {
  auto now = platform::clock::now();
  while (!waiting.empty() && now - waiting.front().second >= kAnswerTime) {
    waiting.pop_front();
    ++missed;
  }
  if (!stalled && missed >= kMissedInARow) {
    stalled = true;
    AGNetworkFilterLog(AGLogType::Error,
                       platform::log::format("🪙 The monitor of user %u left %u questions in a row unanswered; its "
                                             "flows pass without it until it answers",
                                             unsigned(uid), unsigned(missed)));
  }
  return !stalled;
}

// An answer that comes too late finds its question already gone from waiting, but still clears the
// count and ends a stall. It has to, since a stalled judge is sent no new questions and could not
// otherwise recover on this connection.
void AGNetworkFilterConnection::Judge::answered(uint64_t question) {
  std::lock_guard lock(mu);
  std::erase_if(waiting, [&](const auto& w) { return w.first == question; });
  missed = 0;
  if (stalled) {
    stalled = false;
    AGNetworkFilterLog(AGLogType::Default,
                       platform::log::format("🪙 The monitor of user %u answers again; its flows are put to it again",
                                             unsigned(uid)));
  }
}

// A newer connection of the same user replaces the older judge. Questions still open keep the old
// Judge alive through their callbacks, and its later end does not remove the new one, because
// forget compares connections and not uids.
void AGNetworkFilterConnection::addJudge(uid_t uid, std::shared_ptr<Connection> connection) {
  auto judge = std::make_shared<Judge>();
  judge->connection = std::move(connection);
  judge->uid = uid;
  {
    std::lock_guard lock(mu_);
    judges_[uid] = std::move(judge);
  }
  AGNetworkFilterLog(AGLogType::Default,
                     uid == 0 ? std::string("🪙 Root's monitor judges every user's flows")
                              : platform::log::format("🪙 The monitor of user %u judges its user's flows", unsigned(uid)));
}

// Root's judge comes first for every flow, then the judge of the flow's own user. If root's is
// stalled, a flow of 501 goes to 501's judge, while a flow of root or of no known user gets
// nullptr. The shared_ptr stays valid even if the judge is removed right after.
std::shared_ptr<AGNetworkFilterConnection::Judge> AGNetworkFilterConnection::judgeFor(
    const std::optional<uid_t>& uid) const {
  std::lock_guard lock(mu_);
  if (auto root = judges_.find(0); root != judges_.end()) {
    std::lock_guard judgeLock(root->second->mu);
    if (root->second->mayAskLocked()) return root->second;
  }
  if (!uid || *uid == 0) return nullptr;
  auto own = judges_.find(*uid);
  if (own == judges_.end()) return nullptr;
  std::lock_guard judgeLock(own->second->mu);
  return own->second->mayAskLocked() ? own->second : nullptr;
}

// False means that nobody was asked and handler will not be called, so the caller must settle the
// flow itself. True means the answer comes later through handler, where true stands for drop.
bool AGNetworkFilterConnection::commitFilterFlow(const platform::netfilter::FilterFlowRef& flow, FilterHandler handler) {
  auto judge = judgeFor(flow->uid);
  if (!judge) {
    bool anyJudge;
    {
      std::lock_guard lock(mu_);
      anyJudge = !judges_.empty();
    }
    // A judge that stopped answering said so once; a flow of nobody's judge is said each time.
    if (!anyJudge) AGNetworkFilterLog(AGLogType::Fault, "🪙 Cannot filter flow because the monitor isn't registered");
    return false;
  }
  uint64_t question;
  {
    // Numbering and queueing under one lock keeps waiting in order of time, which mayAskLocked
    // relies on.
    std::lock_guard lock(judge->mu);
    question = ++judge->asked;
    judge->waiting.emplace_back(question, platform::clock::now());
  }
  auto connection = judge->connection;
  // The question waits for its answer until the reply or the error, whichever comes first, once.
  judge->unanswered.fetch_add(1);
  // Both callbacks get a copy of this lambda, so the flag is shared through a pointer; a plain
  // bool would be separate in each. The first call sees false, lowers unanswered, say from 3 to 2,
  // and returns true; a later one changes nothing.
  auto settled = [judge, once = std::make_shared<std::atomic<bool>>(false)] {
    if (once->exchange(true)) return false;
    judge->unanswered.fetch_sub(1);
    return true;
  };
  std::weak_ptr<AGNetworkFilterConnection> weak = weak_from_this();
  std::weak_ptr<Connection> failed = connection;
  // On an error the judge is forgotten before the connection is invalidated, so the next flow is
  // not put to a broken link. The flow itself is let through.
  auto proxy = connection->remoteObjectProxy([weak, failed, handler, settled](const platform::Error& error) {
    settled();
    AGNetworkFilterLog(AGLogType::Error, platform::log::format("🪙 Failed to filter with monitor: %@",
                                                               error.localizedDescription()));
    if (auto c = failed.lock()) {
      if (auto self = weak.lock()) self->forget(c.get());
      c->invalidate();
    }
    if (handler) handler(false);
  });
  proxy.call(kAGFilterFlowSelector, Array{Value(flow->toDictionary())},
             [handler, settled, judge, question](const Array& results) {
               // A reply after the error does not count as an answer. An empty result means the
               // flow is not dropped.
               if (settled()) judge->answered(question);
               bool drop = !results.empty() && results[0].boolValue();
               if (handler) handler(drop);
             });
  return true;
}

// One judge at its limit is enough for false, since the next flow's user, and so its judge, is not
// known here. unanswered also counts questions that mayAskLocked has given up on, because only a
// reply or an error lowers it.
bool AGNetworkFilterConnection::canAskAtOnce() const {
  std::lock_guard lock(mu_);
  if (judges_.empty()) return false;
  for (auto& [uid, judge] : judges_)
    if (judge->unanswered.load() >= kMaxUnansweredAtOnce) return false;
  return true;
}

void AGNetworkFilterConnection::registerFlowFilterHandler(std::shared_ptr<platform::xpc::ExportedObject> handler,
                                                          const std::string& extensionBundlePath,
                                                          std::function<void(bool)> completion) {
  // An existing connection counts as success, but the handler passed in is not installed on it.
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
  // Set before resume, so that broke can recognise the connection if it fails at once.
  setCurrentConnection(connection);
  connection->resume();
  std::weak_ptr<Connection> weakConnection = connection;
  auto proxy = connection->remoteObjectProxy([weak, weakConnection, completion](const platform::Error& error) {
    AGNetworkFilterLog(AGLogType::Default, platform::log::format("🪙 Failed to register with the provider: %@",
                                                                 error.localizedDescription()));
    if (auto c = weakConnection.lock()) {
      // Forgetting it first means the handlers that invalidate may set off find nothing, and the
      // lost handler runs once.
      if (auto self = weak.lock()) self->broke(c.get());
      c->invalidate();
    }
    if (completion) completion(false);
  });
  proxy.call(kAGRegisterWithCompletionSelector, Array{}, [completion](const Array& results) {
    if (completion) completion(!results.empty() && results[0].boolValue());
  });
}

// The connections are collected under the lock and invalidated after it, because their handlers
// take mu_ again. With the records already cleared, broke finds nothing to forget, so closing on
// purpose does not call the lost handler.
void AGNetworkFilterConnection::invalidateConnection() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    if (currentConnection_) connections.push_back(std::move(currentConnection_));
    for (auto& [uid, judge] : judges_) connections.push_back(judge->connection);
    judges_.clear();
  }
  for (auto& c : connections) c->invalidate();
}

bool AGNetworkFilterConnection::isEstablished() const { return currentConnection() != nullptr; }

// Prefers the connection made by registerFlowFilterHandler, then root's judge, then the first
// other judge, so isEstablished works on both sides of the link.
std::shared_ptr<Connection> AGNetworkFilterConnection::currentConnection() const {
  std::lock_guard lock(mu_);
  if (currentConnection_) return currentConnection_;
  if (auto root = judges_.find(0); root != judges_.end()) return root->second->connection;
  return judges_.empty() ? nullptr : judges_.begin()->second->connection;
}

std::shared_ptr<platform::xpc::Listener> AGNetworkFilterConnection::listener() const {
  std::lock_guard lock(mu_);
  return listener_;
}

void AGNetworkFilterConnection::setCurrentConnection(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mu_);
  currentConnection_ = std::move(connection);
}

// Returns true only for the call that removed something. Interruption and invalidation share a
// handler, and this lets broke act on the first of them alone.
bool AGNetworkFilterConnection::forget(const Connection* connection) {
  std::lock_guard lock(mu_);
  if (currentConnection_ && currentConnection_.get() == connection) {
    currentConnection_.reset();
    return true;
  }
  for (auto it = judges_.begin(); it != judges_.end(); ++it) {
    if (it->second->connection.get() != connection) continue;
    judges_.erase(it);
    return true;
  }
  return false;
}

void AGNetworkFilterConnection::broke(const Connection* connection) {
  if (!forget(connection)) return;
  std::function<void()> lost;
  {
    std::lock_guard lock(mu_);
    // Copied out so that it runs without mu_; it may then call registerFlowFilterHandler, which
    // takes that lock.
    lost = lost_;
  }
  if (lost) lost();
}

void AGNetworkFilterConnection::setConnectionLostHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  lost_ = std::move(handler);
}
