// The envelope every message travels in: {"MsgId", "MsgData", "MsgFromNodeID"}, archived.
#pragma once

#include <cstdint>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/value/Value.h"

inline constexpr const char* kAGMsgIdKey = "MsgId";
inline constexpr const char* kAGMsgDataKey = "MsgData";
inline constexpr const char* kAGMsgFromNodeIdKey = "MsgFromNodeID";

struct AGMessageEnvelope {
  uint64_t msgId = 0;
  platform::Value msgData;  // never null after a successful decode
  uint64_t fromNode = 0;
};

// The archive of {"MsgId": msgId, "MsgData": payload, "MsgFromNodeID": node}. A null payload, or
// one that cannot be archived, is an error.
platform::Result<platform::Data> AGArchiveEnvelope(uint64_t msgId, const platform::Value& payload, uint64_t node);

// Decodes an envelope with the allowed classes only. Fails on anything that is not a dictionary
// with an unsigned "MsgId", a present "MsgData" and an unsigned "MsgFromNodeID".
platform::Result<AGMessageEnvelope> AGUnarchiveEnvelope(const platform::Data& bytes);
