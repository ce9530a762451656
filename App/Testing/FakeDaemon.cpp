/*
 * Plays the service end of the XPC channel for tests. The listener's delegate gives each accepted
 * connection an Exported object, which unpacks incoming calls and passes them to received or
 * testCalled. Those record the call under mu_, wake the wait methods through cv_, and act on the
 * script only after releasing the lock. Messages to the client take the opposite path, through
 * send.
 */
#include "App/Testing/FakeDaemon.h"

#include "frameworks/AGCommon/AGMessageEnvelope.h"

using platform::Array;
using platform::Value;
using platform::xpc::Connection;

class FakeDaemon::Exported final : public platform::xpc::ExportedObject {
 public:
  Exported(FakeDaemon* owner, int index, std::weak_ptr<Connection> connection)
      : owner_(owner), index_(index), connection_(std::move(connection)) {}
  void invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) override {
    // Data that does not unarchive is not recorded, yet the sender still gets its empty reply.
    if (selector == kAGSelSendData && !args.empty() && args[0].isData()) {
      auto envelope = AGUnarchiveEnvelope(*args[0].asData());
      if (envelope) owner_->received({envelope->msgId, envelope->msgData, envelope->fromNode, index_});
      if (reply) reply({});
    } else if (selector == kAGSelTestConnection) {
      owner_->testCalled(std::move(reply), connection_.lock());
    } else if (reply) {
      // Unknown selectors, and a send without a data argument, are answered too, so the caller is
      // not left waiting.
      reply({});
    }
  }

 private:
  FakeDaemon* owner_;
  int index_;
  // Weak because the connection holds this object; a strong pointer back would keep both alive in
  // a cycle.
  std::weak_ptr<Connection> connection_;
};

FakeDaemon::FakeDaemon(std::string serviceName) : service_(std::move(serviceName)) {
  auto listener = platform::xpc::Listener::forService(service_);
  // A failed listen leaves listener_ null, which listening() reports.
  if (!listener) return;
  listener_ = listener.value();
  listener_->setDelegate([this](const std::shared_ptr<Connection>& connection) {
    int index;
    {
      std::lock_guard lock(mu_);
      connections_.push_back(connection);
      // Taken after the push and under the same lock, so the first connection gets 1 and no two
      // share an index.
      index = int(connections_.size());
    }
    connection->setExportedInterface(agXpcInterface());
    connection->setRemoteInterface(agXpcInterface());
    connection->setExportedObject(std::make_shared<Exported>(this, index, connection));
    connection->resume();
    cv_.notify_all();
    return true;
  });
  listener_->resume();
}

FakeDaemon::~FakeDaemon() { stop(); }

// May run twice: the destructor's call after an explicit stop finds no listener and an empty list.
void FakeDaemon::stop() {
  if (listener_) listener_->invalidate();
  // The list is swapped out so that invalidate runs without mu_ held.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
    heldReplies_.clear();
  }
  for (auto& c : connections) c->invalidate();
  listener_.reset();
}

void FakeDaemon::setTestAnswer(TestAnswer answer, std::string text) {
  std::lock_guard lock(mu_);
  answer_ = answer;
  answerText_ = std::move(text);
}

void FakeDaemon::setResponder(std::function<void(const FakeEnvelope&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeDaemon::received(FakeEnvelope e) {
  std::function<void(const FakeEnvelope&)> responder;
  {
    std::lock_guard lock(mu_);
    envelopes_.push_back(e);
    // Copied so that the call below runs unlocked: mu_ is not recursive, and a responder usually
    // calls send, which locks it.
    responder = responder_;
  }
  cv_.notify_all();
  if (responder) responder(e);
}

void FakeDaemon::testCalled(platform::xpc::Reply reply, const std::shared_ptr<Connection>& connection) {
  TestAnswer answer;
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Counted before the answer is chosen, so silent and closed tests also satisfy
    // waitForTestCalls.
    ++testCalls_;
    answer = answer_;
    text = answerText_;
  }
  cv_.notify_all();
  switch (answer) {
    case TestAnswer::Ok: reply({Value("OK")}); break;
    case TestAnswer::Answer: reply({Value(text)}); break;
    case TestAnswer::Silence: {
      std::lock_guard lock(mu_);
      heldReplies_.push_back(std::move(reply));
      break;
    }
    case TestAnswer::Close:
      if (connection) connection->invalidate();
      break;
  }
}

std::vector<FakeEnvelope> FakeDaemon::envelopes() const {
  std::lock_guard lock(mu_);
  return envelopes_;
}

int FakeDaemon::testCalls() const {
  std::lock_guard lock(mu_);
  return testCalls_;
}

// Connections the client has closed still count; after stop the result is 0.
int FakeDaemon::connectionsAccepted() const {
  std::lock_guard lock(mu_);
  return int(connections_.size());
}

// Rescans the whole record on each wake-up, so an envelope that came before the call is found as
// well. With msgId 620 and after 1, the first 620 raises seen to 1 and the second is returned. A
// timeout gives nullopt.
std::optional<FakeEnvelope> FakeDaemon::waitForEnvelope(uint64_t msgId, size_t after, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<FakeEnvelope> found;
  cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (auto& e : envelopes_) {
      if (msgId && e.msgId != msgId) continue;
      if (seen++ == after) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeDaemon::waitForTestCalls(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return testCalls_ >= count; });
}

bool FakeDaemon::waitForConnections(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return int(connections_.size()) >= count; });
}

// Fails when no client has connected or the payload cannot be archived. Success means only that
// the call was issued, as no reply is requested.
platform::Status FakeDaemon::send(uint64_t msgId, const Value& payload, uint64_t toNode) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    if (!connections_.empty()) connection = connections_.back();
  }
  if (!connection) return platform::Error::withDescription("FakeDaemon", 1, "no client connection");
  auto archive = AGArchiveEnvelope(msgId, payload, toNode);
  if (!archive) return archive.error();
  connection->remoteObjectProxy().call(kAGSelSendData, {Value(std::move(archive.value()))});
  return {};
}
