/*
 * Turns incoming connection calls into handler calls. Both doors meet in invokeChecked: invoke
 * passes no sender, PeerExport passes its node set, peer name and identity, and from there on a
 * null sender means the plain door. Envelopes go through sendData, which unarchives and checks
 * them and picks one of the two deliver overloads; the other calls walk the handlers until one
 * returns a value. The handler list and the policy share mu_, which is released before a handler
 * or the policy's callback runs. The fallbacks of AGMessageSender are here too.
 */
#include "frameworks/AGCommon/AGXpcService.h"

#include <algorithm>
#include <stdexcept>

#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/log/Log.h"

using platform::Array;
using platform::Data;
using platform::Value;

AGMessageSender::~AGMessageSender() = default;

// Sends in list order; a nonzero connectionId takes the reply path, 0 the plain one.
void AGMessageSender::sendMessages(const std::vector<AGOutgoingMessage>& messages) {
  for (const auto& m : messages) {
    if (m.connectionId != 0) {
      replyMessageData(m.payload, m.messageId, m.toClient, m.connectionId);
    } else {
      sendMessageData(m.payload, m.messageId, m.toClient);
    }
  }
}

bool AGMessageSender::isConnectionOpen(uint64_t) const { return true; }

void AGMessageSender::relayMessageData(const Value& payload, uint64_t messageId, uint64_t toClient,
                                       const AGRelayedSender&) {
  sendMessageData(payload, messageId, toClient);
}

// Ignores the connection id: here a reply goes out like any other message to that client.
void AGMessageSender::replyMessageData(const Value& payload, uint64_t messageId, uint64_t toClient, uint64_t) {
  sendMessageData(payload, messageId, toClient);
}
AGXpcMessageHandleDelegate::~AGXpcMessageHandleDelegate() = default;

const std::string& AGJudgedString(const Value& payload) {
  if (const std::string* s = payload.asString()) return *s;
  throw std::logic_error("a payload the message table did not judge a string");
}

const platform::Dictionary& AGJudgedDictionary(const Value& payload) {
  if (const platform::Dictionary* d = payload.asDictionary()) return *d;
  throw std::logic_error("a payload the message table did not judge a dictionary");
}

namespace {

// The work queued by afterReply() for the call the calling thread is answering.
thread_local std::vector<std::function<void()>>* tAfterReply = nullptr;

// Collects the after-reply work of one call and does it when it ends.
class AfterReplyScope {
 public:
  // Saves the outer list, so a handler that calls invokeChecked again on this thread gets a list
  // of its own and the outer call's work stays queued.
  AfterReplyScope() : previous_(tAfterReply) { tAfterReply = &work_; }
  ~AfterReplyScope() {
    // Restored before the work runs: work that calls afterReply() again then lands in the outer
    // list, or runs at once, instead of growing work_ while the loop iterates over it.
    tAfterReply = previous_;
    for (auto& w : work_) w();
  }
  AfterReplyScope(const AfterReplyScope&) = delete;
  AfterReplyScope& operator=(const AfterReplyScope&) = delete;

 private:
  std::vector<std::function<void()>>* previous_;
  std::vector<std::function<void()>> work_;
};

// The exported object of one connection: checks the node an envelope claims against what the
// connection's signer may speak as, then hands it to the shared service with the peer's identity.
class PeerExport final : public platform::xpc::ExportedObject {
 public:
  PeerExport(std::shared_ptr<AGXpcService> service, std::set<uint64_t> nodes, std::string peer, AGPeerIdentity identity)
      : service_(std::move(service)), nodes_(std::move(nodes)), peer_(std::move(peer)), identity_(std::move(identity)) {}
  void invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) override {
    // The pointers refer to this object's members and are used only during the call; service_
    // keeps the service alive as long as the export exists.
    service_->invokeChecked(selector, args, std::move(reply), &nodes_, peer_, &identity_);
  }

 private:
  std::shared_ptr<AGXpcService> service_;
  std::set<uint64_t> nodes_;
  std::string peer_;
  AGPeerIdentity identity_;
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
  // Taken before the push_back, whose first initializer moves handler away and would leave get()
  // null.
  const AGXpcMessageHandleDelegate* key = handler.get();
  handlers_.push_back({std::move(handler), {}, key});
}

void AGXpcService::addWeakMessageHandlerDeleagte(std::weak_ptr<AGXpcMessageHandleDelegate> handler) {
  // Held from before the lock until after it is released: if this turns out to be the last
  // reference, the handler's destructor runs without mu_ and may call the service.
  auto live = handler.lock();
  if (!live) return;
  std::lock_guard lock(mu_);
  // Dead entries go first: a new handler may be allocated at a released one's address, and the
  // stale key would make it look registered already.
  std::erase_if(handlers_, [](const Entry& e) { return !e.strong && e.weak.expired(); });
  for (auto& h : handlers_)
    if (h.key == live.get()) return;
  handlers_.push_back({nullptr, std::move(handler), live.get()});
}

void AGXpcService::addMessageHandlerDeleagte(AGXpcMessageHandleDelegate* handler) {
  if (!handler) return;
  // The empty deleter leaves ownership with the caller; the key is still the raw address, so
  // removal by the same pointer works.
  addMessageHandlerDeleagte(std::shared_ptr<AGXpcMessageHandleDelegate>(handler, [](AGXpcMessageHandleDelegate*) {}));
}

void AGXpcService::removeMessageHandlerDeleagte(const AGXpcMessageHandleDelegate* handler) {
  std::lock_guard lock(mu_);
  // Takes effect from the next copy of the list; a delivery already under way finishes with its
  // own.
  std::erase_if(handlers_, [&](auto& h) { return h.key == handler; });
}

size_t AGXpcService::handlerCount() const { return handlers().size(); }

std::vector<std::shared_ptr<AGXpcMessageHandleDelegate>> AGXpcService::handlers() const {
  std::vector<std::shared_ptr<AGXpcMessageHandleDelegate>> live;
  std::lock_guard lock(mu_);
  // One pass both prunes and collects: the predicate runs once per entry, in registration order,
  // and that order decides which handler answers a call first.
  std::erase_if(handlers_, [&](const Entry& e) {
    auto h = e.strong ? e.strong : e.weak.lock();
    if (!h) return true;
    live.push_back(std::move(h));
    return false;
  });
  return live;
}

void AGXpcService::setSenderPolicy(AGSenderPolicy policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

bool AGXpcService::senderIsConsoleUser(const AGPeerIdentity& sender) const {
  // Root passes before the policy is consulted, so it needs neither a policy nor an active
  // session.
  if (sender.isRoot()) return true;
  std::function<std::optional<uid_t>()> consoleUid;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the callback runs without mu_ and may take its time or call the service.
    consoleUid = policy_.consoleUid;
  }
  auto uid = consoleUid ? consoleUid() : std::nullopt;
  // No session matches nobody. With console uid 501, a sender with uid 501 passes and one with 502
  // does not.
  return uid && *uid == sender.uid();
}

const char* AGXpcService::ruleRefusal(AGSenderRule rule, const AGPeerIdentity& sender) const {
  switch (rule) {
    case AGSenderRule::AnyClient:
    case AGSenderRule::OwnScope:
      return nullptr;
    case AGSenderRule::ConsoleUser:
      return senderIsConsoleUser(sender) ? nullptr : "only the user of the active graphical session or root may send it";
    case AGSenderRule::Administrator:
      return sender.isAdministrator() ? nullptr : "only root or a member of the administrators' group may send it";
  }
  // Reached by a rule value without a case above, so a new rule admits nobody until it is handled
  // here.
  return "the sender is not known";
}

bool AGXpcService::sendData(const Data& archive, const std::set<uint64_t>* allowedNodes, const std::string& peer,
                            const AGPeerIdentity* sender) {
  auto envelope = AGUnarchiveEnvelope(archive);
  if (!envelope) {
    AG_LOG("unarchived data error: %@", envelope.error());
    return false;
  }
  // A null set, as the plain door passes, accepts any node; an empty set accepts none.
  if (allowedNodes && !allowedNodes->count(envelope->fromNode)) {
    AG_LOG("drop message %llu: %@ may not speak as node %llu", envelope->msgId, peer, envelope->fromNode);
    return false;
  }
  // The message table decides once what may be delivered: handlers see only a known message and,
  // from a client, one from a node the row allows with a payload of the row's kind, from a sender
  // the row's rule admits.
  if (const char* refusal =
          AGMessageRefusal(envelope->msgId, envelope->fromNode, envelope->msgData, sender != nullptr)) {
    AG_LOG("refuse message %llu from node %llu%@: %s", envelope->msgId, envelope->fromNode,
           peer.empty() ? std::string() : " (" + peer + ")", refusal);
    return false;
  }
  if (!sender) {
    deliver(envelope->msgId, envelope->msgData, envelope->fromNode);
    return true;
  }
  // Looked up without a null check because AGMessageRefusal above has already turned away ids the
  // table does not hold.
  const AGMessageInfo* row = AGFindMessageInfo(envelope->msgId);
  if (const char* refusal = ruleRefusal(row->rule, *sender)) {
    AG_LOG("refused: message %llu from user %u (%@): %s", envelope->msgId, unsigned(sender->uid()),
           sender->description(), refusal);
    return false;
  }
  deliver(envelope->msgId, envelope->msgData, envelope->fromNode, row->owner, *sender);
  return true;
}

void AGXpcService::deliver(uint64_t messageId, const Value& messageData, uint64_t from) {
  for (auto& h : handlers()) h->didReceiveMessageId(messageId, messageData, from);
}

void AGXpcService::deliver(uint64_t messageId, const Value& messageData, uint64_t from, AGMessageOwner owner,
                           const AGPeerIdentity& sender) {
  // None is also what messageOwner() returns by default, so without this return a row with no
  // owner would reach every handler that names none.
  if (owner == AGMessageOwner::None) return;
  for (auto& h : handlers())
    if (h->messageOwner() == owner) h->didReceiveMessageId(messageId, messageData, from, sender);
}

std::optional<int64_t> AGXpcService::updateAppWithFilePath(const std::string& filePath,
                                                           const std::string& fullVersion,
                                                           const AGPeerIdentity& caller) {
  // The first handler to return a value ends the search, even if that value is a failure code such
  // as -1; only nullopt passes the call on.
  for (auto& h : handlers())
    if (auto r = h->updateAppWithFilePath(filePath, fullVersion, caller)) return r;
  return std::nullopt;
}

std::optional<int64_t> AGXpcService::updateSorvWithFilePath(const std::string& filePath, const AGPeerIdentity& caller) {
  for (auto& h : handlers())
    if (auto r = h->updateSorvWithFilePath(filePath, caller)) return r;
  return std::nullopt;
}

std::optional<bool> AGXpcService::getLaunchSystemStatusWithLabel(const std::string& label) {
  for (auto& h : handlers())
    if (auto r = h->getLaunchSystemStatusWithLabel(label)) return r;
  return std::nullopt;
}

void AGXpcService::invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) {
  // With no sender, admitted() below refuses both update calls.
  invokeChecked(selector, args, std::move(reply), nullptr, {}, nullptr);
}

void AGXpcService::invokeChecked(const std::string& selector, const Array& args, platform::xpc::Reply reply,
                                 const std::set<uint64_t>* allowedNodes, const std::string& peer,
                                 const AGPeerIdentity* sender) {
  AfterReplyScope afterReply;  // declared first: its work is done after the reply below
  auto answer = [&](Value v) {
    if (reply) reply(Array{std::move(v)});
  };
  // Whether the call table admits the caller; logs the refusal.
  auto admitted = [&]() -> bool {
    const AGCallInfo* call = AGFindCallInfo(selector);
    const char* refusal = nullptr;
    // Tested first because the later branches dereference sender. A matching signing identifier
    // does not end the check: the row's rule is still applied after it.
    if (!sender) {
      refusal = "the caller is not known";
    } else if (call && call->signingIdentifier && sender->identifier != call->signingIdentifier) {
      refusal = "only the updater may make it";
    } else if (call) {
      refusal = ruleRefusal(call->rule, *sender);
    }
    if (!refusal) return true;
    AG_LOG("refused: call %s from %@: %s", selector, sender ? sender->description() : std::string("(unknown)"),
           refusal);
    return false;
  };
  if (selector == kAGSelSendData) {
    const Data* data = args.empty() ? nullptr : args[0].asData();
    if (data) sendData(*data, allowedNodes, peer, sender);
    // Sent whether or not the envelope was accepted; the outcome shows only in the log.
    if (reply) reply({});
  } else if (selector == kAGSelTestConnection) {
    answer(Value(kAGTestConnectionReply));
  } else if (selector == kAGSelUpdateApp && args.size() == 2 && args[0].isString() && args[1].isString()) {
    std::optional<int64_t> r;
    if (admitted()) {
      r = updateAppWithFilePath(*args[0].asString(), *args[1].asString(), *sender);
      if (!r) AG_LOG("no handler implements updateAppWithFilePath:fullVersion:");
    }
    // A refused call and one no handler implements both answer -1; a handler's own result, such as
    // 0, is passed through unchanged.
    answer(Value(int64_t(r.value_or(-1))));
  } else if (selector == kAGSelUpdateSorv && args.size() == 1 && args[0].isString()) {
    std::optional<int64_t> r;
    if (admitted()) {
      r = updateSorvWithFilePath(*args[0].asString(), *sender);
      if (!r) AG_LOG("no handler implements updateSorvWithFilePath:");
    }
    answer(Value(int64_t(r.value_or(-1))));
  } else if (selector == kAGSelLaunchStatus && args.size() == 1 && args[0].isString()) {
    auto r = getLaunchSystemStatusWithLabel(*args[0].asString());
    if (!r) AG_LOG("no handler implements getLaunchSystemStatusWithLabel:");
    // Without a handler the answer is false, the same as for a job that is not listed.
    answer(Value(r.value_or(false)));
  } else if (reply) {
    // An unknown selector or arguments of the wrong count or kind still get an empty reply, so the
    // caller is not left waiting.
    reply({});
  }
}

std::shared_ptr<platform::xpc::ExportedObject> AGXpcService::exportedObjectForPeer(std::set<uint64_t> allowedNodes,
                                                                                   std::string peer,
                                                                                   AGPeerIdentity identity) {
  // shared_from_this() needs a service owned by a shared_ptr, as sharedPtr() makes it; otherwise
  // it throws std::bad_weak_ptr.
  return std::make_shared<PeerExport>(shared_from_this(), std::move(allowedNodes), std::move(peer),
                                      std::move(identity));
}

void AGXpcService::afterReply(std::function<void()> work) {
  if (!work) return;
  // The list belongs to the thread answering the call, so work handed over from another thread is
  // not deferred but runs there at once.
  if (tAfterReply) {
    tAfterReply->push_back(std::move(work));
  } else {
    work();
  }
}
