/*
 * Connects to a service over XPC, sends it envelopes and queues those it sends back. Incoming
 * calls reach Exported, which unpacks the envelope and passes it to received(); that runs the
 * callback, stores the message twice and wakes the waiters. One copy stays in all_ as the full
 * history, the other in pending_ until waitForMessage takes it. The mutex guards both lists and
 * the callback.
 */
#include "peers/testclient/TestClient.h"

#include "frameworks/AGCommon/AGXpcInterface.h"

namespace testclient {

using platform::Array;
using platform::Value;

class TestClient::Exported final : public platform::xpc::ExportedObject {
 public:
  explicit Exported(TestClient* owner) : owner_(owner) {}
  void invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) override {
    if (selector == kAGSelSendData && !args.empty() && args[0].isData()) {
      // Bytes that do not unpack are dropped without a message, but the sender still gets its
      // reply.
      auto envelope = AGUnarchiveEnvelope(*args[0].asData());
      if (envelope) {
        std::optional<AGRelayedSender> relayedSender;
        const auto& connection = *owner_->connection_;
        if (connection.processIdentifier() > 0 && connection.effectiveUserIdentifier() == 0)
          relayedSender = envelope->relayedSender;
        owner_->received({envelope->msgId, envelope->msgData, envelope->fromNode, relayedSender});
      }
      if (reply) reply({});
    } else if (selector == kAGSelTestConnection) {
      reply({Value(kAGTestConnectionReply)});
    } else if (reply) {
      reply({});
    }
  }

 private:
  // A bare pointer, so the owner must outlive the calls made through this object.
  TestClient* owner_;
};

TestClient::TestClient(uint64_t node, std::string serviceName)
    : node_(node), connection_(platform::xpc::Connection::toService(std::move(serviceName), {.privileged = true})) {
  connection_->setExportedInterface(agXpcInterface());
  connection_->setRemoteInterface(agXpcInterface());
  connection_->setExportedObject(std::make_shared<Exported>(this));
  // Resumed last, because messages may arrive from here on and need the exported object in place.
  connection_->resume();
}

TestClient::~TestClient() { connection_->invalidate(); }

platform::Result<std::string> TestClient::testConnection() {
  std::optional<platform::Error> error;
  std::string answer;
  // The proxy is synchronous: the handlers fill these locals by reference before call() returns.
  // An error takes precedence over an answer, and a reply that does not start with a string gives
  // "".
  auto proxy = connection_->synchronousRemoteObjectProxy([&](const platform::Error& e) { error = e; });
  proxy.call(kAGSelTestConnection, {}, [&](const Array& results) {
    if (!results.empty() && results[0].isString()) answer = *results[0].asString();
  });
  if (error) return *error;
  return answer;
}

platform::Result<Array> TestClient::call(const std::string& selector, Array args) {
  std::optional<platform::Error> error;
  Array answer;
  auto proxy = connection_->synchronousRemoteObjectProxy([&](const platform::Error& e) { error = e; });
  proxy.call(selector, std::move(args), [&](const Array& results) { answer = results; });
  if (error) return *error;
  return answer;
}

platform::Status TestClient::send(uint64_t msgId, const Value& payload) { return sendAs(msgId, payload, node_); }

// Success means only that the envelope was archived and handed to the connection; no reply is
// requested, so a refusal by the other side does not show here.
platform::Status TestClient::sendAs(uint64_t msgId, const Value& payload, uint64_t fromNode) {
  auto archive = AGArchiveEnvelope(msgId, payload, fromNode);
  if (!archive) return archive.error();
  sendRaw(archive.value());
  return {};
}

// The bytes are not checked, which lets a test send something that is no envelope.
void TestClient::sendRaw(const platform::Data& archive) {
  connection_->remoteObjectProxy().call(kAGSelSendData, {Value(archive)});
}

void TestClient::setOnMessage(std::function<void(const ReceivedMessage&)> fn) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(fn);
}

void TestClient::received(ReceivedMessage m) {
  std::function<void(const ReceivedMessage&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onMessage_;
  }
  // Called on a copy and without the lock, so the callback may itself use messages() or
  // setOnMessage() without deadlock. It does not yet find this message there.
  if (fn) fn(m);
  {
    std::lock_guard lock(mu_);
    all_.push_back(m);
    pending_.push_back(std::move(m));
  }
  // Waiters may want different ids; waking just one could pick a thread this message does not
  // suit.
  cv_.notify_all();
}

std::optional<ReceivedMessage> TestClient::waitForMessage(uint64_t msgId, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<ReceivedMessage> found;
  // The predicate also takes the message: the first match, oldest first, leaves pending_ and ends
  // the wait. With ids 5, 7, 5 pending, asking for 7 leaves 5, 5, and asking for 0 takes the first
  // 5. A timeout of 0 still looks once.
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (msgId == 0 || it->msgId == msgId) {
        found = std::move(*it);
        pending_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<ReceivedMessage> TestClient::messages() const {
  std::lock_guard lock(mu_);
  return all_;
}

std::string toHex(const platform::Data& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes both letter cases, though toHex writes lower case. An odd length or a foreign character
// gives nullopt, while an empty string gives empty data.
std::optional<platform::Data> fromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  platform::Data out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1F" gives 1 and 15, so 1 << 4 | 15 = 31.
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

}  // namespace testclient
