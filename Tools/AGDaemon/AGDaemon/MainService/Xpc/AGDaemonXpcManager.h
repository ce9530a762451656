// The daemon's side of the message transport: the table of admitted client connections by process
// name, and the sender that archives an envelope and sends it on the connection of a node.
//
// Routing: node 5 goes to the newest connection of "AGUpdate", node 4 to "AGMonitor", every other
// node (2, 3 or anything else) to "Aegiron". The destination node is written into the envelope.
// Delivery is at most once: without a connection, or when the proxy fails, the message is logged
// and lost. A reply (replyMessageData, or a message of sendMessages with a connection) goes back on
// the connection its request came on, known by the number admission gave it
// (registerPeerConnection), and is dropped once that one has gone: it is never handed to another
// connection of the same node. A relayed message (relayMessageData) also carries, in its envelope,
// the client it is passed on for.
//
// Thread-safety: the table is guarded by one lock, held only for a look-up or an insertion, never
// while sending; every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGMessageSender.h"
#include "platform/xpc/Connection.h"

class AGDaemonXpcManager : public AGMessageSender {
 public:
  static constexpr const char* kInstalledName = "AGDaemonXpcManager";
  // The manager the composition root installed (std::logic_error when none is).
  static AGDaemonXpcManager& sharedManager();
  static void installShared(std::shared_ptr<AGDaemonXpcManager> instance);

  AGDaemonXpcManager() = default;

  // Stores the connection under name; a later connection of the same name replaces the earlier.
  void addConnection(std::shared_ptr<platform::xpc::Connection> connection, const std::string& procName);
  // Stores the connection under name unless a connection of the same peer user stored there is
  // still open; false (nothing stored) then.
  bool addConnectionUnlessHeld(std::shared_ptr<platform::xpc::Connection> connection, const std::string& procName);
  std::shared_ptr<platform::xpc::Connection> connectionForProcName(const std::string& procName) const;
  // Remembers an admitted connection by its number (AGPeerIdentity::connectionId), weakly.
  void registerPeerConnection(uint64_t connectionId, const std::shared_ptr<platform::xpc::Connection>& connection);
  // Logs "connection is nil" when the table is empty.
  void checkConnection() const;
  size_t connectionCount() const;

  // The remote proxy of the stored connection (its error handler logs "error = %@"); none when
  // there is no connection or the proxy failed at once (an invalidated connection).
  platform::xpc::Proxy getAsyncXpcServiceForProcName(const std::string& procName) const;
  platform::xpc::Proxy getSyncXpcServiceForProcName(const std::string& procName) const;

  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) override;
  // Those in a row for one peer are written to its connection together.
  void sendMessages(const std::vector<AGOutgoingMessage>& messages) override;
  void replyMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient,
                        uint64_t connectionId) override;
  void relayMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient,
                        const AGRelayedSender& requester) override;
  bool isConnectionOpen(uint64_t connectionId) const override;
  void sendSynchronousMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient);
  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient, bool synchronous);

  // "AGUpdate" for 5, "AGMonitor" for 4, "Aegiron" for every other node.
  static std::string procNameForNode(uint64_t node);

 private:
  platform::xpc::Proxy proxyFor(const std::string& procName, bool synchronous) const;
  // Sends an archived envelope on the connection of the node (a failed archive is logged).
  void sendArchive(platform::Result<platform::Data> archive, uint64_t messageId, uint64_t toClient, bool synchronous);
  // The registered connection of that number while it is open, else none.
  std::shared_ptr<platform::xpc::Connection> openPeerConnection(uint64_t connectionId) const;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<platform::xpc::Connection>> connectionDict_;
  std::map<uint64_t, std::weak_ptr<platform::xpc::Connection>> peers_;
};
