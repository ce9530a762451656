// The object every connection exports: it unarchives each envelope that arrives through sendData:
// and delivers it (below), forwards the three update and launch status calls to the handler that
// implements them, and answers testConnectionWithReply: with "OK".
//
// Two doors, one per side of a connection:
// - The plain object (invoke; a client process's side, which hears the daemon). The message table
//   (AGMessageIds.h) refuses an id it does not hold or a reserved id, with one log line; anything
//   else, from any node and of any payload, goes to every registered handler through the
//   three-argument didReceiveMessageId, whose handlers judge the payload themselves. The update
//   calls are refused.
// - A peer view (exportedObjectForPeer; the daemon's side, one per client connection), which holds
//   the peer's kernel identity and names the nodes its verified signer may speak as. An envelope
//   claiming any other node is dropped; then the table refuses, with one log line each, an unknown
//   or reserved id, a node the row does not allow, a payload not of the row's kind, and a sender
//   the row's rule does not admit (AGSenderPolicy). What passes goes only to the handler that owns
//   the row (messageOwner()), through the four-argument didReceiveMessageId with the sender's
//   identity, its payload of the row's kind. The update calls are judged by the call table
//   (AGCallTable()).
//
// Thread-safety: handlers may be added from any thread; each delivery works on a copy of the handler
// list taken under the lock, so a handler may register another one while being called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGPeerIdentity.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/xpc/Connection.h"

// How the daemon judges a sender against a row's rule (AGSenderRule) beyond its identity: who an
// administrator is needs nothing more (AGPeerIdentity::isAdministrator). Without a policy no user
// is the console user (root always counts as one).
struct AGSenderPolicy {
  // The user of the active graphical session, none when there is no such session.
  std::function<std::optional<uid_t>()> consoleUid;
};

class AGXpcService : public platform::xpc::ExportedObject,
                     public std::enable_shared_from_this<AGXpcService> {
 public:
  static AGXpcService& sharedInstance();
  static std::shared_ptr<AGXpcService> sharedPtr();

  AGXpcService() = default;

  // Registers a handler (kept alive by the service).
  void addMessageHandlerDeleagte(std::shared_ptr<AGXpcMessageHandleDelegate> handler);
  // Registers a handler the caller keeps alive for as long as it stays registered.
  void addMessageHandlerDeleagte(AGXpcMessageHandleDelegate* handler);
  // Registers a handler held weakly: once its owner releases it, it is dropped and never called
  // again; a delivery that has already started keeps it alive until the call returns.
  void addWeakMessageHandlerDeleagte(std::weak_ptr<AGXpcMessageHandleDelegate> handler);
  void removeMessageHandlerDeleagte(const AGXpcMessageHandleDelegate* handler);
  size_t handlerCount() const;

  // Sets how senders are judged (the daemon's composition root; before the listener resumes).
  void setSenderPolicy(AGSenderPolicy policy);
  bool senderIsConsoleUser(const AGPeerIdentity& sender) const;
  // Why the rule does not admit the sender, or null when it does.
  const char* ruleRefusal(AGSenderRule rule, const AGPeerIdentity& sender) const;

  // Unarchives one envelope and delivers it. Returns false (after a log line) when the envelope
  // is malformed or the message table refuses it. With a sender (a peer view): also when it claims
  // a node outside allowedNodes or one its row does not allow, or the row's rule refuses the sender.
  bool sendData(const platform::Data& archive, const std::set<uint64_t>* allowedNodes = nullptr,
                const std::string& peer = {}, const AGPeerIdentity* sender = nullptr);
  // Hands one message to every handler, unchecked (for messages made inside this process).
  void deliver(uint64_t messageId, const platform::Value& messageData, uint64_t from);

  std::optional<int64_t> updateAppWithFilePath(const std::string& filePath, const std::string& fullVersion,
                                               const AGPeerIdentity& caller);
  std::optional<int64_t> updateSorvWithFilePath(const std::string& filePath, const AGPeerIdentity& caller);
  std::optional<bool> getLaunchSystemStatusWithLabel(const std::string& label);

  // ExportedObject: the AGXpcInterface methods, any node accepted.
  void invoke(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply) override;

  // An exported object for one connection of the peer identity, whose signer may speak only as
  // allowedNodes; peer names it in the log lines.
  std::shared_ptr<platform::xpc::ExportedObject> exportedObjectForPeer(std::set<uint64_t> allowedNodes,
                                                                       std::string peer, AGPeerIdentity identity);

  // For a handler of a call with a reply: work done on the calling thread once the reply has been
  // handed to the connection. Outside such a call it is done at once.
  static void afterReply(std::function<void()> work);

  void invokeChecked(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply,
                     const std::set<uint64_t>* allowedNodes, const std::string& peer, const AGPeerIdentity* sender);

 private:
  // Hands a client's message, judged by the table, to the handlers that own it.
  void deliver(uint64_t messageId, const platform::Value& messageData, uint64_t from, AGMessageOwner owner,
               const AGPeerIdentity& sender);
  struct Entry {
    std::shared_ptr<AGXpcMessageHandleDelegate> strong;  // empty for a weak entry
    std::weak_ptr<AGXpcMessageHandleDelegate> weak;
    const AGXpcMessageHandleDelegate* key = nullptr;
  };
  // The live handlers, each held strongly for the length of one delivery; drops released ones.
  std::vector<std::shared_ptr<AGXpcMessageHandleDelegate>> handlers() const;
  mutable std::mutex mu_;
  mutable std::vector<Entry> handlers_;
  AGSenderPolicy policy_;
};
