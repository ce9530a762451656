// A client of the daemon's service for tests: connects to "com.veltrano.Aegiron.daemon" (or another
// service speaking AGXpcInterface), sends envelopes, and collects the envelopes the daemon sends
// back. Which node the daemon lets it speak as and route to it is decided by how the executable
// running it is signed and named (see tests/integration/DaemonFixture.h); the client itself only
// writes the node it is told.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "platform/xpc/Connection.h"

namespace testclient {

struct ReceivedMessage {
  uint64_t msgId = 0;
  platform::Value msgData;
  uint64_t fromNode = 0;
  // Who the daemon says asked for a message it passes on (AGRelayedSender.h): taken from the
  // envelope only when the kernel says the other end of the connection is root's (the daemon's),
  // never from a peer of any other user.
  std::optional<AGRelayedSender> relayedSender;
};

class TestClient {
 public:
  explicit TestClient(uint64_t node, std::string serviceName = "com.veltrano.Aegiron.daemon");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  uint64_t node() const { return node_; }

  // Calls testConnectionWithReply: and waits for the answer ("OK" from a live daemon), or the
  // connection's error (a refused client sees its connection closed).
  platform::Result<std::string> testConnection();
  // Calls a method with a reply and waits for it: the reply's arguments, or the connection's error.
  platform::Result<platform::Array> call(const std::string& selector, platform::Array args);

  // Sends an envelope {msgId, payload, own node} / with another node / as given bytes.
  platform::Status send(uint64_t msgId, const platform::Value& payload);
  platform::Status sendAs(uint64_t msgId, const platform::Value& payload, uint64_t fromNode);
  void sendRaw(const platform::Data& archive);

  // The next received envelope with msgId (any id when msgId is 0) not yet taken, waiting up to
  // timeout for it; taken messages are not returned again.
  std::optional<ReceivedMessage> waitForMessage(uint64_t msgId, std::chrono::milliseconds timeout);
  // Every envelope received so far (taken or not).
  std::vector<ReceivedMessage> messages() const;

  // Called for every received envelope (on the connection's queue), before it is stored.
  void setOnMessage(std::function<void(const ReceivedMessage&)> fn);

  std::shared_ptr<platform::xpc::Connection> connection() const { return connection_; }

 private:
  class Exported;
  void received(ReceivedMessage m);
  uint64_t node_;
  std::shared_ptr<platform::xpc::Connection> connection_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedMessage> all_;
  std::deque<ReceivedMessage> pending_;
  std::function<void(const ReceivedMessage&)> onMessage_;
};

std::string toHex(const platform::Data& data);
std::optional<platform::Data> fromHex(std::string_view hex);

}  // namespace testclient
