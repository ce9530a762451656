/*
 * Joins two connections inside one process by handing each frame sent on one end directly to the
 * inbound path of the other, on the sender's thread. The links refer to their peers weakly, so
 * neither end keeps the other alive and a send fails once the peer is gone.
 */
#include "platform/xpc/FakeConnection.h"

#include <unistd.h>

#include <atomic>

#include "platform/xpc/ConnectionImpl.h"

namespace platform::xpc {

namespace {

class MemoryLink final : public Link {
 public:
  std::weak_ptr<Connection> peer;
  std::weak_ptr<MemoryLink> peerLink;
  std::atomic<bool> closed{false};

  bool send(Data frame) override {
    if (closed || frame.size() < 4) return false;
    auto c = peer.lock();
    auto l = peerLink.lock();
    if (!c || !l) return false;
    // received() takes a body without its 4-byte prefix: a 10-byte frame arrives as 6 bytes. The
    // peer is given its own link as the source, not the sender's.
    c->impl().received(l, Data(frame.begin() + 4, frame.end()));
    return true;
  }
  void pauseReading() override {}
  void resumeReading() override {}
  void close() override {
    // Only the first close() tells the peer; if the peer closes its link in response, the call
    // coming back stops here.
    if (closed.exchange(true)) return;
    auto c = peer.lock();
    auto l = peerLink.lock();
    if (c && l) c->impl().linkFailed(l.get(), false);
  }
};

void setPeerToSelf(Connection::Impl& impl) {
  impl.peerPid = ::getpid();
  impl.peerEuid = ::geteuid();
  if (auto token = codesign::auditTokenForPid(::getpid())) impl.token = *token;
}

}  // namespace

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> makeConnectionPair(std::string serviceName) {
  auto client = makeConnectionObject(serviceName, false);
  auto server = makeConnectionObject(serviceName, true);
  auto a = std::make_shared<MemoryLink>(), b = std::make_shared<MemoryLink>();
  a->peer = server;
  a->peerLink = b;
  b->peer = client;
  b->peerLink = a;
  client->impl().link = a;
  server->impl().link = b;
  setPeerToSelf(client->impl());
  setPeerToSelf(server->impl());
  return {client, server};
}

}  // namespace platform::xpc
