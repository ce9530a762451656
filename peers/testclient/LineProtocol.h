// The line protocol of the scriptable test clients (agtestclient, the application's test driver):
// the lines they print and the payloads they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frameworks/AGCommon/AGRelayedSender.h"

#include "platform/value/Value.h"

namespace testclient {

// Prints line and a newline on standard output, flushed; lines of several threads never interleave.
void sayLine(const std::string& line);
// "msg <id> <from> <hex of the payload's archive>" ("-" when it cannot be archived), followed by
// " by <uid> <0|1>" for a message with who asked for it (ReceivedMessage::relayedSender: the uid
// and whether root or an administrator).
std::string messageLine(uint64_t msgId, uint64_t fromNode, const platform::Value& payload,
                        const std::optional<AGRelayedSender>& relayedSender = std::nullopt);
// The payload a "send" command carries: the hex of its archive, decoded with the envelope's classes.
platform::Result<platform::Value> payloadFromHex(const std::string& hex);

}  // namespace testclient
