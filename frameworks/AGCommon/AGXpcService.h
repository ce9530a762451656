// The object every connection exports: it unarchives each envelope that arrives through sendData:
// and hands (id, payload, node) to every registered handler, forwards the three update and launch
// status calls to the handler that implements them, and answers testConnectionWithReply: with "OK".
//
// Sender binding: a connection may be exported through a peer view (exportedObjectForPeer) that
// names the nodes its verified signer may speak as; envelopes claiming any other node are dropped
// with a log line before a handler sees them. The plain object (invoke) accepts every node.
//
// The message table (AGMessageIds.h) then decides, once for every envelope, whether it is
// delivered: an id it does not hold or a reserved id is refused with one log line, and so, through
// a peer view (the daemon's side of a client's connection), is a message from a node the row does
// not allow or with a payload that is not of the row's kind. The daemon's handlers receive only
// payloads of their row's kind.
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

#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/codesign/SecTask.h"
#include "platform/xpc/Connection.h"

// Who sent the message being delivered: the peer's audit token as taken when its connection was
// admitted (user and group as the kernel recorded them at connect time), its supplementary groups
// (likewise), its verified signing identifier and a number unique to its connection.
struct AGPeerIdentity {
  platform::codesign::AuditToken token;
  std::vector<gid_t> groups;
  std::string identifier;
  uint64_t connectionId = 0;
  uid_t uid() const { return token.euid(); }
  gid_t gid() const { return gid_t(token.val[2]); }
  pid_t pid() const { return token.pid(); }
  bool isMemberOf(gid_t group) const {
    if (gid() == group) return true;
    for (gid_t g : groups)
      if (g == group) return true;
    return false;
  }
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

  // Unarchives one envelope and delivers it. Returns false (after a log line) when the envelope
  // is malformed, the message table refuses it or, with allowedNodes set, it claims a node outside
  // them or one its row does not allow.
  bool sendData(const platform::Data& archive, const std::set<uint64_t>* allowedNodes = nullptr,
                const std::string& peer = {});
  // Hands one message to every handler, unchecked (for messages made inside this process).
  void deliver(uint64_t messageId, const platform::Value& messageData, uint64_t from);

  std::optional<int64_t> updateAppWithFilePath(const std::string& filePath, const std::string& fullVersion);
  std::optional<int64_t> updateSorvWithFilePath(const std::string& filePath);
  std::optional<bool> getLaunchSystemStatusWithLabel(const std::string& label);

  // ExportedObject: the AGXpcInterface methods, any node accepted.
  void invoke(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply) override;

  // An exported object for one connection whose signer may speak only as allowedNodes; peer names
  // it in the drop log line.
  std::shared_ptr<platform::xpc::ExportedObject> exportedObjectForPeer(std::set<uint64_t> allowedNodes,
                                                                       std::string peer);
  // The same, and while a message of this connection is delivered, currentPeer() names identity.
  std::shared_ptr<platform::xpc::ExportedObject> exportedObjectForPeer(std::set<uint64_t> allowedNodes,
                                                                       std::string peer, AGPeerIdentity identity);

  // The sender of the message the calling thread is delivering, or null (a message that came in
  // through the plain object, or a call outside a delivery). Valid until the handler returns.
  static const AGPeerIdentity* currentPeer();

  // For a handler of a call with a reply: work done on the calling thread once the reply has been
  // handed to the connection. Outside such a call it is done at once.
  static void afterReply(std::function<void()> work);

  void invokeChecked(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply,
                     const std::set<uint64_t>* allowedNodes, const std::string& peer);

 private:
  struct Entry {
    std::shared_ptr<AGXpcMessageHandleDelegate> strong;  // empty for a weak entry
    std::weak_ptr<AGXpcMessageHandleDelegate> weak;
    const AGXpcMessageHandleDelegate* key = nullptr;
  };
  // The live handlers, each held strongly for the length of one delivery; drops released ones.
  std::vector<std::shared_ptr<AGXpcMessageHandleDelegate>> handlers() const;
  mutable std::mutex mu_;
  mutable std::vector<Entry> handlers_;
};
