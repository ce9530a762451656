#include "platform/xpc/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/root/Root.h"
#include "platform/xpc/ConnectionImpl.h"
#include "platform/xpc/IoLoop.h"

namespace platform::xpc {

namespace {

Error xpcError(int64_t code) {
  const char* text = code == kConnectionInterrupted ? "Couldn't communicate with a helper application."
                     : code == kConnectionInvalid  ? "The connection was invalidated."
                                                   : "The reply from the helper application was invalid.";
  return Error::withDescription(kXpcErrorDomain, code, text);
}

std::string hexAddress(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

std::string socketPathForService(const std::string& serviceName) {
  return root::runPath("xpc/" + serviceName + ".sock");
}

void fillPeer(Connection::Impl& impl, int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  impl.peerPid = cred.pid;
  impl.peerEuid = cred.uid;
  auto token = codesign::auditTokenForPid(cred.pid);
  if (token) impl.token = *token;
  // The kernel's credentials from the moment of connecting win over what /proc says now.
  impl.token.val[1] = cred.uid;
  impl.token.val[2] = cred.gid;
  impl.token.val[5] = uint32_t(cred.pid);
}

std::shared_ptr<Connection> makeListenerSideConnection(std::string serviceName, int fd) {
  auto impl = std::make_unique<Connection::Impl>();
  impl->service = std::move(serviceName);
  impl->listenerSide = true;
  impl->queue = dispatch::Queue::serial("xpc.connection." + impl->service);
  impl->sock = std::make_shared<Socket>(fd);
  impl->generation = 1;
  fillPeer(*impl, fd);
  auto conn = std::make_shared<Connection>(std::move(impl));
  conn->impl().self = conn;
  return conn;
}

std::shared_ptr<Connection> Connection::toService(std::string serviceName, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->service = std::move(serviceName);
  impl->options = options;
  impl->queue = dispatch::Queue::serial("xpc.connection." + impl->service);
  auto conn = std::make_shared<Connection>(std::move(impl));
  conn->impl_->self = conn;
  return conn;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

void Connection::setExportedInterface(Interface interface) {
  std::lock_guard lock(impl_->mu);
  impl_->exportedInterface = std::move(interface);
}
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::lock_guard lock(impl_->mu);
  impl_->exported = std::move(object);
}
void Connection::setRemoteInterface(Interface interface) {
  std::lock_guard lock(impl_->mu);
  impl_->remoteInterface = std::move(interface);
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->onInterrupted = std::move(handler);
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->onInvalidated = std::move(handler);
}

void Connection::resume() {
  std::shared_ptr<Socket> sock;
  uint64_t gen = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->resumed || impl_->invalidated) return;
    impl_->resumed = true;
    sock = impl_->sock;
    gen = impl_->generation;
  }
  if (sock) impl_->watch(sock, gen);
}

void Connection::invalidate() { impl_->disconnect(0, kConnectionInvalid); }

Proxy Connection::remoteObjectProxy(ErrorHandler onError) {
  Proxy p;
  p.connection_ = shared_from_this();
  p.onError_ = std::move(onError);
  if (isInvalidated() && p.onError_) p.onError_(xpcError(kConnectionInvalid));
  return p;
}

Proxy Connection::synchronousRemoteObjectProxy(ErrorHandler onError) {
  Proxy p = remoteObjectProxy(std::move(onError));
  p.sync_ = true;
  return p;
}

pid_t Connection::processIdentifier() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerPid;
}
uid_t Connection::effectiveUserIdentifier() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerEuid;
}
codesign::AuditToken Connection::auditToken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token;
}
const std::string& Connection::serviceName() const { return impl_->service; }
bool Connection::isListenerSide() const { return impl_->listenerSide; }
bool Connection::isInvalidated() const {
  std::lock_guard lock(impl_->mu);
  return impl_->invalidated;
}
dispatch::Queue Connection::queue() const { return impl_->queue; }

std::string Connection::description() const {
  std::string head = "<NSXPCConnection: " + hexAddress(this) + "> connection ";
  if (impl_->listenerSide)
    return head + "from pid " + std::to_string(processIdentifier()) + " on mach service named " + impl_->service;
  return head + "to service named " + impl_->service;
}

// ---- Impl -------------------------------------------------------------------------------------

Result<std::shared_ptr<Socket>> Connection::Impl::connectLocked() {
  if (sock) return sock;
  std::string path = socketPathForService(service);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return xpcError(kConnectionInterrupted);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return xpcError(kConnectionInterrupted);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return xpcError(kConnectionInterrupted);
  }
  int flags = 1;
  (void)flags;
  sock = std::make_shared<Socket>(fd);
  ++generation;
  reader = FrameReader();
  fillPeer(*this, fd);
  return sock;
}

void Connection::Impl::watch(const std::shared_ptr<Socket>& s, uint64_t gen) {
  auto conn = self.lock();
  if (!conn) return;
  // Non-blocking for the reader; writers wait for room with poll().
  int fl = ::fcntl(s->fd, F_GETFL);
  ::fcntl(s->fd, F_SETFL, fl | O_NONBLOCK);
  // The loop's handler keeps the connection alive while it is connected, as a resumed connection
  // stays alive until it is invalidated.
  IoLoop::shared().add(s->fd, [conn, s, gen] { conn->impl().onReadable(s, gen); });
}

void Connection::Impl::onReadable(const std::shared_ptr<Socket>& s, uint64_t gen) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(s->fd, buf, sizeof buf, 0);
    if (n > 0) {
      reader.append(buf, size_t(n));
      while (auto frame = reader.next()) {
        if (!frame->ok()) {
          // A peer that speaks anything but the protocol loses its connection.
          disconnect(gen, kConnectionInvalid);
          return;
        }
        deliver(std::move(frame->value()), gen);
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error: the peer is gone.
    disconnect(gen, listenerSide ? kConnectionInvalid : kConnectionInterrupted);
    return;
  }
}

void Connection::Impl::deliver(Frame frame, uint64_t gen) {
  if (frame.type == Frame::Type::Call) {
    auto conn = self.lock();
    if (!conn) return;
    queue.async([conn, frame = std::move(frame), gen]() mutable { conn->impl().handleCall(std::move(frame), gen); });
    return;
  }
  Pending p;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(frame.seq);
    if (it == pending.end() || it->second.generation != gen) return;
    p = std::move(it->second);
    pending.erase(it);
  }
  if (frame.type == Frame::Type::Reply) complete(p, std::move(frame.args), std::nullopt);
  else complete(p, {}, xpcError(frame.code));
}

void Connection::Impl::complete(Pending& p, Array results, std::optional<Error> error) {
  if (p.wait) {
    std::lock_guard lock(p.wait->m);
    p.wait->done = true;
    p.wait->results = std::move(results);
    p.wait->error = std::move(error);
    p.wait->cv.notify_all();
    return;
  }
  if (error) {
    if (p.onError) queue.async([h = std::move(p.onError), e = *error] { h(e); });
  } else if (p.onReply) {
    queue.async([h = std::move(p.onReply), r = std::move(results)] { h(r); });
  }
}

void Connection::Impl::handleCall(Frame frame, uint64_t gen) {
  std::shared_ptr<ExportedObject> object;
  const MethodSpec* spec = nullptr;
  Interface iface;
  {
    std::lock_guard lock(mu);
    object = exported;
    iface = exportedInterface;
  }
  spec = iface.find(frame.selector);
  if (!object || !spec || !spec->accepts(frame.args)) {
    std::fprintf(stderr, "xpc: refused call %s on %s\n", frame.selector.c_str(), service.c_str());
    if (frame.seq) {
      Frame err;
      err.type = Frame::Type::Error;
      err.seq = frame.seq;
      err.code = kReplyInvalid;
      send(err, nullptr);
    }
    return;
  }
  Reply reply = [](Array) {};
  if (spec->hasReply && frame.seq) {
    auto conn = self.lock();
    auto once = std::make_shared<std::atomic<bool>>(false);
    uint64_t seq = frame.seq;
    reply = [conn, once, seq, gen](Array results) {
      if (!conn || once->exchange(true)) return;
      {
        std::lock_guard lock(conn->impl().mu);
        if (conn->impl().generation != gen) return;  // that peer is gone
      }
      Frame r;
      r.type = Frame::Type::Reply;
      r.seq = seq;
      r.args = std::move(results);
      conn->impl().send(r, nullptr);
    };
  }
  object->invoke(frame.selector, frame.args, std::move(reply));
}

bool Connection::Impl::send(const Frame& frame, std::shared_ptr<Socket> s) {
  uint64_t gen = 0;
  if (!s) {
    std::lock_guard lock(mu);
    s = sock;
    gen = generation;
  } else {
    std::lock_guard lock(mu);
    gen = generation;
  }
  if (!s) return false;
  auto bytes = encodeFrame(frame);
  if (!bytes) return false;
  std::lock_guard wlock(writeMu);
  const uint8_t* p = bytes->data();
  size_t left = bytes->size();
  while (left > 0) {
    ssize_t n = ::send(s->fd, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{s->fd, POLLOUT, 0};
      // A peer that stops reading for this long is treated as gone.
      if (::poll(&pfd, 1, 30000) > 0 && !(pfd.revents & (POLLERR | POLLHUP))) continue;
    }
    disconnect(gen, listenerSide ? kConnectionInvalid : kConnectionInterrupted);
    return false;
  }
  return true;
}

void Connection::Impl::disconnect(uint64_t gen, int64_t code) {
  std::map<uint64_t, Pending> failed;
  std::function<void()> handler;
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu);
    bool invalidating = code == kConnectionInvalid;
    if (gen != 0 && (gen != generation || !sock)) return;  // a stale event of an older socket
    if (invalidating && invalidated) return;
    if (!invalidating && !sock) return;
    s = std::move(sock);
    sock.reset();
    ++generation;
    failed.swap(pending);
    if (invalidating) {
      invalidated = true;
      handler = std::move(onInvalidated);
      onInvalidated = nullptr;
      onInterrupted = nullptr;
    } else {
      handler = onInterrupted;
    }
  }
  if (s) {
    ::shutdown(s->fd, SHUT_RDWR);
    IoLoop::shared().remove(s->fd);
  }
  for (auto& [seq, p] : failed) complete(p, {}, xpcError(code));
  if (handler) queue.async(std::move(handler));
}

void Connection::Impl::call(const Proxy& proxy, const std::string& selector, Array args, ReplyHandler reply) {
  const MethodSpec* spec = nullptr;
  Interface remote;
  {
    std::lock_guard lock(mu);
    remote = remoteInterface;
  }
  if (!remote.empty()) {
    spec = remote.find(selector);
    if (!spec) {
      std::fprintf(stderr, "xpc: %s is not a method of %s\n", selector.c_str(), remote.name().c_str());
      if (proxy.onError_) proxy.onError_(xpcError(kReplyInvalid));
      return;
    }
  }
  bool wantsReply = spec ? spec->hasReply : bool(reply);
  auto fail = [&](int64_t code) {
    if (!proxy.onError_) return;
    if (proxy.sync_) proxy.onError_(xpcError(code));
    else queue.async([h = proxy.onError_, code] { h(xpcError(code)); });
  };

  std::shared_ptr<Socket> s;
  std::shared_ptr<SyncWait> wait;
  Frame frame;
  frame.type = Frame::Type::Call;
  frame.selector = selector;
  frame.args = std::move(args);
  bool newlyConnected = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu);
    if (invalidated) {
      fail(kConnectionInvalid);
      return;
    }
    if (!sock) {
      if (listenerSide) {
        fail(kConnectionInvalid);
        return;
      }
      auto r = connectLocked();
      if (!r) {
        fail(kConnectionInterrupted);
        return;
      }
      newlyConnected = true;
    }
    s = sock;
    gen = generation;
    if (wantsReply) {
      frame.seq = nextSeq++;
      Pending p;
      p.generation = gen;
      p.onError = proxy.onError_;
      if (proxy.sync_) {
        wait = std::make_shared<SyncWait>();
        p.wait = wait;
      } else {
        p.onReply = std::move(reply);
      }
      pending.emplace(frame.seq, std::move(p));
    }
  }
  if (newlyConnected) watch(s, gen);
  send(frame, s);
  if (!wait) return;
  std::unique_lock lock(wait->m);
  wait->cv.wait(lock, [&] { return wait->done; });
  if (wait->error) {
    if (proxy.onError_) proxy.onError_(*wait->error);
  } else if (reply) {
    reply(wait->results);
  }
}

void Proxy::call(const std::string& selector, Array args, ReplyHandler reply) const {
  if (!connection_) return;
  connection_->impl().call(*this, selector, std::move(args), std::move(reply));
}

}  // namespace platform::xpc
