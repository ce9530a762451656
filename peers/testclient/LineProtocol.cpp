/*
 * Turns received messages into text lines for standard output and hexadecimal text back into
 * payloads, using toHex and fromHex from TestClient.cpp.
 */
#include "peers/testclient/LineProtocol.h"

#include <cstdio>
#include <mutex>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "peers/testclient/TestClient.h"
#include "platform/archive/Archive.h"

namespace testclient {

void sayLine(const std::string& line) {
  // Allocated and never freed, so threads still printing while the process exits find a live
  // mutex.
  static std::mutex* mu = new std::mutex();
  std::lock_guard lock(*mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is otherwise held back until the buffer fills, and the reader would wait.
  std::fflush(stdout);
}

std::string messageLine(uint64_t msgId, uint64_t fromNode, const platform::Value& payload,
                        const std::optional<AGRelayedSender>& relayedSender) {
  auto archive = platform::archive::encode(payload);
  // The "-" keeps the field count fixed: "msg 7 3 - by 501 1".
  std::string line = "msg " + std::to_string(msgId) + " " + std::to_string(fromNode) + " " +
                     (archive ? toHex(archive.value()) : std::string("-"));
  if (relayedSender)
    line += " by " + std::to_string(relayedSender->uid) + (relayedSender->isAdministrator ? " 1" : " 0");
  return line;
}

platform::Result<platform::Value> payloadFromHex(const std::string& hex) {
  auto bytes = fromHex(hex);
  if (!bytes) return platform::Error::withDescription("testclient", 1, "the payload is not hexadecimal");
  return platform::archive::decode(*bytes, AGEnvelopeAllowedClasses());
}

}  // namespace testclient
