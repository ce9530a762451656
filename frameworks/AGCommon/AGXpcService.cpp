#include "frameworks/AGCommon/AGXpcService.h"

#include <algorithm>

#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/log/Log.h"

using platform::Array;
using platform::Data;
using platform::Value;

AGMessageSender::~AGMessageSender() = default;

void AGMessageSender::sendMessages(const std::vector<AGOutgoingMessage>& messages) {
  for (const auto& m : messages) sendMessageData(m.payload, m.messageId, m.toClient);
}
AGXpcMessageHandleDelegate::~AGXpcMessageHandleDelegate() = default;

namespace {

thread_local const AGPeerIdentity* tCurrentPeer = nullptr;
// The work queued by afterReply() for the call the calling thread is answering.
thread_local std::vector<std::function<void()>>* tAfterReply = nullptr;

// Collects the after-reply work of one call and does it when it ends.
class AfterReplyScope {
 public:
  AfterReplyScope() : previous_(tAfterReply) { tAfterReply = &work_; }
  ~AfterReplyScope() {
    tAfterReply = previous_;
    for (auto& w : work_) w();
  }
  AfterReplyScope(const AfterReplyScope&) = delete;
  AfterReplyScope& operator=(const AfterReplyScope&) = delete;

 private:
  std::vector<std::function<void()>>* previous_;
  std::vector<std::function<void()>> work_;
};

// Names the peer for the handlers this thread calls, and restores the previous one.
class CurrentPeerScope {
 public:
  explicit CurrentPeerScope(const AGPeerIdentity* peer) : previous_(tCurrentPeer) { tCurrentPeer = peer; }
  ~CurrentPeerScope() { tCurrentPeer = previous_; }
  CurrentPeerScope(const CurrentPeerScope&) = delete;
  CurrentPeerScope& operator=(const CurrentPeerScope&) = delete;

 private:
  const AGPeerIdentity* previous_;
};

// The exported object of one connection: checks the node an envelope claims against what the
// connection's signer may speak as, then hands it to the shared service.
class PeerExport final : public platform::xpc::ExportedObject {
 public:
  PeerExport(std::shared_ptr<AGXpcService> service, std::set<uint64_t> nodes, std::string peer,
             std::optional<AGPeerIdentity> identity)
      : service_(std::move(service)), nodes_(std::move(nodes)), peer_(std::move(peer)), identity_(std::move(identity)) {}
  void invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) override {
    CurrentPeerScope scope(identity_ ? &*identity_ : nullptr);
    service_->invokeChecked(selector, args, std::move(reply), &nodes_, peer_);
  }

 private:
  std::shared_ptr<AGXpcService> service_;
  std::set<uint64_t> nodes_;
  std::string peer_;
  std::optional<AGPeerIdentity> identity_;
};

}  // namespace

std::shared_ptr<AGXpcService> AGXpcService::sharedPtr() {
  // Never destroyed: connections may deliver while the process exits.
  static const auto* instance = new std::shared_ptr<AGXpcService>(std::make_shared<AGXpcService>());
  return *instance;
}

AGXpcService& AGXpcService::sharedInstance() { return *sharedPtr(); }

void AGXpcService::addMessageHandlerDeleagte(std::shared_ptr<AGXpcMessageHandleDelegate> handler) {
  if (!handler) return;
  std::lock_guard lock(mu_);
  for (auto& h : handlers_)
    if (h.key == handler.get()) return;
  const AGXpcMessageHandleDelegate* key = handler.get();
  handlers_.push_back({std::move(handler), {}, key});
}

void AGXpcService::addWeakMessageHandlerDeleagte(std::weak_ptr<AGXpcMessageHandleDelegate> handler) {
  auto live = handler.lock();
  if (!live) return;
  std::lock_guard lock(mu_);
  std::erase_if(handlers_, [](const Entry& e) { return !e.strong && e.weak.expired(); });
  for (auto& h : handlers_)
    if (h.key == live.get()) return;
  handlers_.push_back({nullptr, std::move(handler), live.get()});
}

void AGXpcService::addMessageHandlerDeleagte(AGXpcMessageHandleDelegate* handler) {
  if (!handler) return;
  addMessageHandlerDeleagte(std::shared_ptr<AGXpcMessageHandleDelegate>(handler, [](AGXpcMessageHandleDelegate*) {}));
}

void AGXpcService::removeMessageHandlerDeleagte(const AGXpcMessageHandleDelegate* handler) {
  std::lock_guard lock(mu_);
  std::erase_if(handlers_, [&](auto& h) { return h.key == handler; });
}

size_t AGXpcService::handlerCount() const { return handlers().size(); }

std::vector<std::shared_ptr<AGXpcMessageHandleDelegate>> AGXpcService::handlers() const {
  std::vector<std::shared_ptr<AGXpcMessageHandleDelegate>> live;
  std::lock_guard lock(mu_);
  std::erase_if(handlers_, [&](const Entry& e) {
    auto h = e.strong ? e.strong : e.weak.lock();
    if (!h) return true;
    live.push_back(std::move(h));
    return false;
  });
  return live;
}

bool AGXpcService::sendData(const Data& archive, const std::set<uint64_t>* allowedNodes, const std::string& peer) {
  auto envelope = AGUnarchiveEnvelope(archive);
  if (!envelope) {
    AG_LOG("unarchived data error: %@", envelope.error());
    return false;
  }
  if (allowedNodes && !allowedNodes->count(envelope->fromNode)) {
    AG_LOG("drop message %llu: %@ may not speak as node %llu", envelope->msgId, peer, envelope->fromNode);
    return false;
  }
  // The message table decides once what may be delivered: handlers see only a known message and,
  // on a client's connection bound to its signer's nodes, one from a node the row allows with a
  // payload of the row's kind.
  if (const char* refusal =
          AGMessageRefusal(envelope->msgId, envelope->fromNode, envelope->msgData, allowedNodes != nullptr)) {
    AG_LOG("refuse message %llu from node %llu%@: %s", envelope->msgId, envelope->fromNode,
           peer.empty() ? std::string() : " (" + peer + ")", refusal);
    return false;
  }
  deliver(envelope->msgId, envelope->msgData, envelope->fromNode);
  return true;
}

void AGXpcService::deliver(uint64_t messageId, const Value& messageData, uint64_t from) {
  for (auto& h : handlers()) h->didReceiveMessageId(messageId, messageData, from);
}

std::optional<int64_t> AGXpcService::updateAppWithFilePath(const std::string& filePath,
                                                           const std::string& fullVersion) {
  for (auto& h : handlers())
    if (auto r = h->updateAppWithFilePath(filePath, fullVersion)) return r;
  return std::nullopt;
}

std::optional<int64_t> AGXpcService::updateSorvWithFilePath(const std::string& filePath) {
  for (auto& h : handlers())
    if (auto r = h->updateSorvWithFilePath(filePath)) return r;
  return std::nullopt;
}

std::optional<bool> AGXpcService::getLaunchSystemStatusWithLabel(const std::string& label) {
  for (auto& h : handlers())
    if (auto r = h->getLaunchSystemStatusWithLabel(label)) return r;
  return std::nullopt;
}

void AGXpcService::invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) {
  invokeChecked(selector, args, std::move(reply), nullptr, {});
}

void AGXpcService::invokeChecked(const std::string& selector, const Array& args, platform::xpc::Reply reply,
                                 const std::set<uint64_t>* allowedNodes, const std::string& peer) {
  AfterReplyScope afterReply;  // declared first: its work is done after the reply below
  auto answer = [&](Value v) {
    if (reply) reply(Array{std::move(v)});
  };
  if (selector == kAGSelSendData) {
    const Data* data = args.empty() ? nullptr : args[0].asData();
    if (data) sendData(*data, allowedNodes, peer);
    if (reply) reply({});
  } else if (selector == kAGSelTestConnection) {
    answer(Value(kAGTestConnectionReply));
  } else if (selector == kAGSelUpdateApp && args.size() == 2 && args[0].isString() && args[1].isString()) {
    auto r = updateAppWithFilePath(*args[0].asString(), *args[1].asString());
    if (!r) AG_LOG("no handler implements updateAppWithFilePath:fullVersion:");
    answer(Value(int64_t(r.value_or(-1))));
  } else if (selector == kAGSelUpdateSorv && args.size() == 1 && args[0].isString()) {
    auto r = updateSorvWithFilePath(*args[0].asString());
    if (!r) AG_LOG("no handler implements updateSorvWithFilePath:");
    answer(Value(int64_t(r.value_or(-1))));
  } else if (selector == kAGSelLaunchStatus && args.size() == 1 && args[0].isString()) {
    auto r = getLaunchSystemStatusWithLabel(*args[0].asString());
    if (!r) AG_LOG("no handler implements getLaunchSystemStatusWithLabel:");
    answer(Value(r.value_or(false)));
  } else if (reply) {
    reply({});
  }
}

std::shared_ptr<platform::xpc::ExportedObject> AGXpcService::exportedObjectForPeer(std::set<uint64_t> allowedNodes,
                                                                                   std::string peer) {
  return std::make_shared<PeerExport>(shared_from_this(), std::move(allowedNodes), std::move(peer), std::nullopt);
}

std::shared_ptr<platform::xpc::ExportedObject> AGXpcService::exportedObjectForPeer(std::set<uint64_t> allowedNodes,
                                                                                   std::string peer,
                                                                                   AGPeerIdentity identity) {
  return std::make_shared<PeerExport>(shared_from_this(), std::move(allowedNodes), std::move(peer),
                                      std::move(identity));
}

const AGPeerIdentity* AGXpcService::currentPeer() { return tCurrentPeer; }

void AGXpcService::afterReply(std::function<void()> work) {
  if (!work) return;
  if (tAfterReply) {
    tAfterReply->push_back(std::move(work));
  } else {
    work();
  }
}
