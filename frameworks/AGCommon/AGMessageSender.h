// What a service sends its messages through (the daemon's XPC manager; a recording fake in tests).
#pragma once

#include <cstdint>
#include <vector>

#include "frameworks/AGCommon/AGRelayedSender.h"
#include "platform/value/Value.h"

// One message to send: its payload, id and destination node, and, for a reply, the connection its
// request came on (AGPeerIdentity::connectionId; 0: to whoever holds the node).
struct AGOutgoingMessage {
  platform::Value payload;
  uint64_t messageId = 0;
  uint64_t toClient = 0;
  uint64_t connectionId = 0;
};

class AGMessageSender {
 public:
  virtual ~AGMessageSender();
  // Sends payload as message messageId to node toClient; at most once, no reply, may be called
  // from any thread.
  virtual void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) = 0;
  // Sends the messages in their order, each as sendMessageData() would (replyMessageData() for one
  // with a connection); a sender may write those bound for one peer together. This one sends them
  // one by one.
  virtual void sendMessages(const std::vector<AGOutgoingMessage>& messages);
  // Sends a reply to the connection a request came on (AGPeerIdentity::connectionId), never to
  // another one: dropped when that connection has gone. This one sends it to the node.
  virtual void replyMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient,
                                uint64_t connectionId);
  // Sends payload as message messageId to node toClient as sendMessageData() does, with the client
  // it is passed on for written into its envelope (AGRelayedSender.h). This one, which writes no
  // envelopes, sends it as sendMessageData() would.
  virtual void relayMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient,
                                const AGRelayedSender& requester);
  // Whether the connection of that number is still there to take replies (0: no connection, true).
  // This one knows of no connection and answers true.
  virtual bool isConnectionOpen(uint64_t connectionId) const;
};
