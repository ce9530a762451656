// A scripted daemon (or helper) for the application's tests, in the test's own process: it listens
// on the service's socket under the current root (platform/root), accepts every client, records
// every envelope it receives in order, answers testConnectionWithReply: as scripted, and sends
// messages to the newest client connection the way the daemon does.
//
//   platform::root::ScopedRoot root(tmp);
//   FakeDaemon daemon;                           // "com.veltrano.Aegiron.daemon"
//   daemon.setResponder([&](const FakeEnvelope& e) { if (e.msgId == 300) daemon.send(301, Array{}, 3); });
//   ... the application sends ...
//   ASSERT_TRUE(daemon.waitForEnvelope(620));
//
// Test answers: Ok ("OK"), Answer (a given string), Silence (the reply is held, never sent), Close
// (the connection is closed: the client sees an error).
//
// Thread-safety: every member may be called from any thread; the responder runs on the delivering
// connection's queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"

struct FakeEnvelope {
  uint64_t msgId = 0;
  platform::Value msgData;
  uint64_t fromNode = 0;
  int connectionIndex = 0;  // which accepted connection it came on (1 = the first)
};

class FakeDaemon {
 public:
  enum class TestAnswer { Ok, Answer, Silence, Close };

  explicit FakeDaemon(std::string serviceName = kAGDaemonServiceName);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool listening() const { return listener_ != nullptr; }
  void setTestAnswer(TestAnswer answer, std::string text = {});
  void setResponder(std::function<void(const FakeEnvelope&)> responder);

  std::vector<FakeEnvelope> envelopes() const;
  int testCalls() const;
  int connectionsAccepted() const;
  // Waits until an envelope with msgId (any when 0) beyond the first `after` such envelopes arrived.
  std::optional<FakeEnvelope> waitForEnvelope(uint64_t msgId, size_t after = 0,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForTestCalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends an envelope (toNode written as its node) on the newest accepted connection.
  platform::Status send(uint64_t msgId, const platform::Value& payload, uint64_t toNode);
  // Stops listening and closes every connection (a daemon that went away).
  void stop();

 private:
  class Exported;
  void received(FakeEnvelope e);
  void testCalled(platform::xpc::Reply reply, const std::shared_ptr<platform::xpc::Connection>& connection);

  std::string service_;
  std::shared_ptr<platform::xpc::Listener> listener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
  std::vector<FakeEnvelope> envelopes_;
  std::vector<platform::xpc::Reply> heldReplies_;
  std::function<void(const FakeEnvelope&)> responder_;
  TestAnswer answer_ = TestAnswer::Ok;
  std::string answerText_;
  int testCalls_ = 0;
};
