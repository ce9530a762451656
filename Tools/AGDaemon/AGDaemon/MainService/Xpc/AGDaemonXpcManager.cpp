/*
 * Keeps two tables of client connections and turns outgoing messages into archived envelopes
 * delivered by remote calls. connectionDict_ owns connections by process name and serves messages
 * addressed to a node; peers_ refers weakly to connections by number and serves replies. A message
 * for a node passes through procNameForNode and proxyFor, a reply through openPeerConnection. Both
 * tables share mu_, which is released before a proxy is made or called. Senders get no result
 * back: a message that cannot go out is dropped.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"

#include <atomic>

#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/log/Log.h"

using platform::Value;
using platform::xpc::Proxy;

AGDaemonXpcManager& AGDaemonXpcManager::sharedManager() { return AGInstalled<AGDaemonXpcManager>::get(); }

void AGDaemonXpcManager::installShared(std::shared_ptr<AGDaemonXpcManager> instance) {
  AGInstalled<AGDaemonXpcManager>::install(std::move(instance));
}

void AGDaemonXpcManager::addConnection(std::shared_ptr<platform::xpc::Connection> connection,
                                       const std::string& procName) {
  if (!connection) return;
  std::lock_guard lock(mu_);
  // The replaced connection is not invalidated; the table only gives up its reference.
  connectionDict_[procName] = std::move(connection);
}

bool AGDaemonXpcManager::addConnectionUnlessHeld(std::shared_ptr<platform::xpc::Connection> connection,
                                                 const std::string& procName) {
  if (!connection) return false;
  // The test and the store happen under one lock, so two connections arriving together cannot both
  // find the place free.
  std::lock_guard lock(mu_);
  auto& held = connectionDict_[procName];
  // Refused only when the held connection is another one, still open and of the same user. With
  // user 501 held and open, a second of 501 is refused, while one of 502 replaces it, as does one
  // of 501 once the first is invalidated.
  if (held && held != connection && !held->isInvalidated() &&
      held->auditToken().euid() == connection->auditToken().euid())
    return false;
  held = std::move(connection);
  return true;
}

void AGDaemonXpcManager::registerPeerConnection(uint64_t connectionId,
                                                const std::shared_ptr<platform::xpc::Connection>& connection) {
  // Number 0 means "no particular connection" in the senders, so it can never name a peer.
  if (!connection || connectionId == 0) return;
  std::lock_guard lock(mu_);
  // Entries of connections that have gone are cleared at each registration, which keeps the table
  // from growing with every client that ever connected.
  std::erase_if(peers_, [](const auto& p) {
    auto c = p.second.lock();
    return !c || c->isInvalidated();
  });
  peers_[connectionId] = connection;
}

std::shared_ptr<platform::xpc::Connection> AGDaemonXpcManager::connectionForProcName(const std::string& procName) const {
  std::lock_guard lock(mu_);
  auto it = connectionDict_.find(procName);
  // The caller gets shared ownership, so the connection stays alive after the lock is released
  // even if the table replaces it meanwhile.
  return it == connectionDict_.end() ? nullptr : it->second;
}

void AGDaemonXpcManager::checkConnection() const {
  bool empty;
  {
    std::lock_guard lock(mu_);
    empty = connectionDict_.empty();
  }
  // Logged only when the whole table is empty; a name missing among others passes without this
  // line.
  if (empty) AG_LOG("connection is nil");
}

size_t AGDaemonXpcManager::connectionCount() const {
  std::lock_guard lock(mu_);
  return connectionDict_.size();
}

Proxy AGDaemonXpcManager::proxyFor(const std::string& procName, bool synchronous) const {
  auto connection = connectionForProcName(procName);
  if (!connection) {
    checkConnection();
    return {};
  }
  // An invalidated connection calls the error handler at once; such a proxy is not handed out.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto onError = [failed](const platform::Error& error) {
    failed->store(true);
    AG_LOG("error = %@", error);
  };
  Proxy proxy = synchronous ? connection->synchronousRemoteObjectProxy(onError) : connection->remoteObjectProxy(onError);
  // Catches only a failure raised while the proxy was being made; later ones are just logged by
  // the handler.
  if (failed->load()) return {};
  return proxy;
}

Proxy AGDaemonXpcManager::getAsyncXpcServiceForProcName(const std::string& procName) const {
  return proxyFor(procName, false);
}

Proxy AGDaemonXpcManager::getSyncXpcServiceForProcName(const std::string& procName) const {
  return proxyFor(procName, true);
}

std::string AGDaemonXpcManager::procNameForNode(uint64_t node) {
  switch (node) {
    case kAGNodeUpdater: return std::string(kAGProcNameUpdater);
    case kAGNodeMonitor: return std::string(kAGProcNameMonitor);
    default: return std::string(kAGProcNameApp);
  }
}

void AGDaemonXpcManager::sendMessageData(const Value& payload, uint64_t messageId, uint64_t toClient) {
  sendMessageData(payload, messageId, toClient, false);
}

std::shared_ptr<platform::xpc::Connection> AGDaemonXpcManager::openPeerConnection(uint64_t connectionId) const {
  std::shared_ptr<platform::xpc::Connection> connection;
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(connectionId); it != peers_.end()) connection = it->second.lock();
  }
  // The weak reference was turned into a strong one under the lock, so the state can be asked
  // after it without the connection vanishing.
  return connection && !connection->isInvalidated() ? connection : nullptr;
}

bool AGDaemonXpcManager::isConnectionOpen(uint64_t connectionId) const {
  // A message bound to no connection has none that could have closed, so 0 counts as open.
  return connectionId == 0 || openPeerConnection(connectionId) != nullptr;
}

void AGDaemonXpcManager::sendMessages(const std::vector<AGOutgoingMessage>& messages) {
  // Messages in a row for one peer go out through one proxy, their frames written together. A reply
  // goes to the connection its request came on, the others to the connection of their node.
  auto destinationOf = [](const AGOutgoingMessage& m) {
    // Replies get an empty name, so those for one connection stay in one run even when their nodes
    // differ.
    return m.connectionId != 0 ? std::string() : procNameForNode(m.toClient);
  };
  // Only neighbours are joined, which keeps the order: nodes 2, 3, 4, 2 make three runs, since 2
  // and 3 both lead to the app and the last 2 starts anew.
  for (size_t i = 0; i < messages.size();) {
    const uint64_t connectionId = messages[i].connectionId;
    const std::string procName = destinationOf(messages[i]);
    std::vector<platform::Array> calls;
    size_t end = i;
    for (; end < messages.size() && messages[end].connectionId == connectionId &&
           destinationOf(messages[end]) == procName;
         ++end) {
      const AGOutgoingMessage& m = messages[end];
      auto archive = AGArchiveEnvelope(m.messageId, m.payload, m.toClient);
      if (!archive) {
        AG_LOG("archivedData error: %@, msgId: %lu", archive.error(), m.messageId);
        // Only this message is lost; the rest of the run still goes out.
        continue;
      }
      calls.push_back(platform::Array{Value(std::move(archive.value()))});
    }
    const uint64_t firstId = messages[i].messageId;
    // Moved on before the early exits below, so a run that cannot be sent is passed over, not
    // tried again. The first message always matches its own run, so this advances by at least one.
    i = end;
    if (calls.empty()) continue;
    Proxy proxy;
    if (connectionId != 0) {
      auto connection = openPeerConnection(connectionId);
      if (!connection) {
        AG_LOG("reply %lu dropped: the connection it answers has gone", firstId);
        continue;
      }
      proxy = connection->remoteObjectProxy([](const platform::Error& error) { AG_LOG("error = %@", error); });
    } else {
      proxy = proxyFor(procName, false);
    }
    if (!proxy) continue;
    proxy.callEach(kAGSelSendData, std::move(calls));
  }
}

void AGDaemonXpcManager::replyMessageData(const Value& payload, uint64_t messageId, uint64_t toClient,
                                          uint64_t connectionId) {
  sendMessages({AGOutgoingMessage{payload, messageId, toClient, connectionId}});
}

void AGDaemonXpcManager::relayMessageData(const Value& payload, uint64_t messageId, uint64_t toClient,
                                          const AGRelayedSender& requester) {
  // Routed by node like an ordinary message; only the envelope differs, as it also names the
  // requester.
  sendArchive(AGArchiveEnvelope(messageId, payload, toClient, requester), messageId, toClient, false);
}

void AGDaemonXpcManager::sendSynchronousMessageData(const Value& payload, uint64_t messageId, uint64_t toClient) {
  sendMessageData(payload, messageId, toClient, true);
}

void AGDaemonXpcManager::sendMessageData(const Value& payload, uint64_t messageId, uint64_t toClient,
                                         bool synchronous) {
  sendArchive(AGArchiveEnvelope(messageId, payload, toClient), messageId, toClient, synchronous);
}

void AGDaemonXpcManager::sendArchive(platform::Result<platform::Data> archive, uint64_t messageId, uint64_t toClient,
                                     bool synchronous) {
  // Callers hand over the archive result unchecked, so this is the one place where their failure
  // is handled.
  if (!archive) {
    AG_LOG("archivedData error: %@, msgId: %lu", archive.error(), messageId);
    return;
  }
  Proxy proxy = proxyFor(procNameForNode(toClient), synchronous);
  if (!proxy) return;
  proxy.call(kAGSelSendData, {Value(std::move(archive.value()))});
}
