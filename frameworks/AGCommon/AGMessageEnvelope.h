// The envelope every message travels in: {"MsgId", "MsgData", "MsgFromNodeID"}, archived; a 700
// the daemon passes on to the monitor also carries who asked for it (AGRelayedSender.h).
#pragma once

#include <cstdint>
#include <optional>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGRelayedSender.h"
#include "platform/value/Value.h"

inline constexpr const char* kAGMsgIdKey = "MsgId";
inline constexpr const char* kAGMsgDataKey = "MsgData";
inline constexpr const char* kAGMsgFromNodeIdKey = "MsgFromNodeID";

struct AGMessageEnvelope {
  uint64_t msgId = 0;
  platform::Value msgData;  // never null after a successful decode
  uint64_t fromNode = 0;
  // The envelope's "MsgSenderUID" and "MsgSenderIsAdministrator" when it holds both, of their
  // kinds. What it says is worth only what the peer that sent it is worth.
  std::optional<AGRelayedSender> relayedSender;
};

// The archive of {"MsgId": msgId, "MsgData": payload, "MsgFromNodeID": node}. A null payload, or
// one that cannot be archived, is an error.
platform::Result<platform::Data> AGArchiveEnvelope(uint64_t msgId, const platform::Value& payload, uint64_t node);
// The same envelope with the two keys of the client that asked for it.
platform::Result<platform::Data> AGArchiveEnvelope(uint64_t msgId, const platform::Value& payload, uint64_t node,
                                                   const AGRelayedSender& relayedSender);

// Decodes an envelope with the allowed classes only. Fails on anything that is not a dictionary
// with an unsigned "MsgId", a present "MsgData" and an unsigned "MsgFromNodeID".
platform::Result<AGMessageEnvelope> AGUnarchiveEnvelope(const platform::Data& bytes);
