#include "platform/xpc/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/dispatch/WorkerPool.h"
#include "platform/fs/UnixSocket.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/xpc/ConnectionImpl.h"
#include "platform/xpc/SocketLink.h"

namespace platform::xpc {

namespace {

// The peer's pidfd (Linux 6.5 and later); older kernels refuse the option and no pidfd is kept.
constexpr int kSoPeerPidfd = 77;

Error xpcError(int64_t code) {
  const char* text = code == kConnectionInterrupted  ? "Couldn't communicate with a helper application."
                     : code == kConnectionInvalid    ? "The connection was invalidated."
                     : code == kMessageUnencodable   ? "The message could not be encoded."
                                                     : "The reply from the helper application was invalid.";
  return Error::withDescription(kXpcErrorDomain, code, text);
}

std::string hexAddress(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The call an exported object runs on this thread (see currentCallReply()).
struct CurrentCall {
  uint64_t seq = 0;  // 0: no reply expected
  Link* link = nullptr;
  std::shared_ptr<std::atomic<bool>> answered;  // set: the call's Reply sends nothing
};
thread_local CurrentCall* tCurrentCall = nullptr;

}  // namespace

CallReply::~CallReply() {
  if (socket_ >= 0) ::close(socket_);
}

std::optional<CallReply> currentCallReply() {
  if (!tCurrentCall || tCurrentCall->seq == 0 || !tCurrentCall->link) return std::nullopt;
  const int fd = tCurrentCall->link->socketFd();
  if (fd < 0) return std::nullopt;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::nullopt;
  return CallReply(copy, tCurrentCall->seq);
}

void answerCurrentCallElsewhere() {
  if (tCurrentCall && tCurrentCall->answered) tCurrentCall->answered->store(true);
}

Status sendReplyOnSocket(int socket, uint64_t seq, Array results) {
  Frame r;
  r.type = Frame::Type::Reply;
  r.seq = seq;
  r.args = std::move(results);
  auto bytes = encodeFrame(std::move(r));
  if (!bytes) return bytes.error();
  // The socket may be non-blocking (it was the listener's): wait for room rather than drop bytes.
  const Data& data = bytes.value();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(socket, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{socket, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return Error::withDescription(kXpcErrorDomain, kConnectionInterrupted, "the caller takes no reply");
      continue;
    }
    return Error::withDescription(kXpcErrorDomain, kConnectionInterrupted, std::strerror(errno));
  }
  return {};
}

std::shared_ptr<Connection> makeConnectionObject(std::string serviceName, bool listenerSide) {
  auto impl = std::make_unique<Connection::Impl>();
  impl->service = std::move(serviceName);
  impl->listenerSide = listenerSide;
  impl->queue = dispatch::Queue::serial("xpc.connection." + impl->service);
  impl->decoder = dispatch::Queue::serial("xpc.decoder." + impl->service);
  auto conn = std::make_shared<Connection>(std::move(impl));
  conn->impl().self = conn;
  return conn;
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
  std::vector<gid_t> groups(64);
  socklen_t groupsLen = socklen_t(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupsLen) != 0 && errno == ERANGE &&
      groupsLen <= socklen_t(65536 * sizeof(gid_t))) {
    groups.resize(groupsLen / sizeof(gid_t) + 1);
    groupsLen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupsLen) != 0) groupsLen = 0;
  }
  groups.resize(std::min<size_t>(groups.size(), groupsLen / sizeof(gid_t)));
  impl.peerGroups = std::move(groups);
  int pidfd = -1;
  socklen_t pidfdLen = sizeof pidfd;
  if (impl.listenerSide && ::getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &pidfdLen) == 0 && pidfd >= 0)
    impl.peerPidfd.reset(pidfd);
  auto token = codesign::auditTokenForPid(cred.pid);
  if (token) impl.token = *token;
  // The kernel's credentials from the moment of connecting win over what /proc says now.
  impl.token.val[1] = cred.uid;
  impl.token.val[2] = cred.gid;
  impl.token.val[5] = uint32_t(cred.pid);
}

bool peerStillConnected(const Connection::Impl& impl) {
  if (!impl.peerPidfd) return true;
  // A pidfd names one process for good: it becomes readable once that process has ended (no
  // permission is needed to ask), and the kernel's note of it then gives no pid.
  pollfd p{impl.peerPidfd.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return false;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(impl.peerPidfd.get()));
  std::string line;
  while (std::getline(info, line))
    if (line.rfind("Pid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10) == long(impl.peerPid);
  return true;
}

ListenerSideConnection makeListenerSideConnection(std::string serviceName, int fd) {
  auto conn = makeConnectionObject(std::move(serviceName), true);
  auto& impl = conn->impl();
  fillPeer(impl, fd);
  auto link = std::make_shared<SocketLink>(fd, SocketLink::Role::Listener, conn, kDefaultMaxMessageSize, impl.peerPid);
  impl.link = link;
  std::weak_ptr<SocketLink> weak = link;
  impl.startReading = [weak](size_t maxFrame) {
    if (auto l = weak.lock()) l->start(maxFrame);
  };
  return {conn, [weak] {
            if (auto l = weak.lock()) l->admit();
          }};
}

std::shared_ptr<Connection> Connection::toService(std::string serviceName, Options options) {
  auto conn = makeConnectionObject(std::move(serviceName), false);
  conn->impl().options = options;
  return conn;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

void Connection::setExportedInterface(Interface interface) {
  std::lock_guard lock(impl_->mu);
  impl_->exportedInterface = std::move(interface);
  impl_->bound = std::max(kMinQueuedBytes, impl_->maxFrame());
  impl_->frameLimit = impl_->maxFrame();
}
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::lock_guard lock(impl_->mu);
  impl_->exported = std::move(object);
}
void Connection::setRemoteInterface(Interface interface) {
  std::lock_guard lock(impl_->mu);
  impl_->remoteInterface = std::move(interface);
  impl_->bound = std::max(kMinQueuedBytes, impl_->maxFrame());
  impl_->frameLimit = impl_->maxFrame();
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
  std::function<void(size_t)> start;
  size_t maxFrame;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->resumed || impl_->invalidated) return;
    impl_->resumed = true;
    start = std::move(impl_->startReading);
    maxFrame = impl_->maxFrame();
  }
  if (start) start(maxFrame);
}

void Connection::invalidate() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->invalidatedByOwner = true;
  }
  impl_->disconnect(nullptr, kConnectionInvalid);
}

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
std::vector<gid_t> Connection::peerGroups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerGroups;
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

size_t Connection::Impl::maxFrame() const {
  size_t a = exportedInterface.empty() ? 0 : exportedInterface.maxMessageSize();
  size_t b = remoteInterface.empty() ? 0 : remoteInterface.maxMessageSize();
  size_t m = std::max(a, b);
  return std::min(m ? m : kDefaultMaxMessageSize, kMaxFrameSize);
}

Result<std::shared_ptr<Link>> Connection::Impl::connectLocked() {
  if (link) return link;
  auto fd = fs::connectUnixSocket(socketPathForService(service));
  if (!fd) return xpcError(kConnectionInterrupted);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return xpcError(kConnectionInterrupted);
  // A system service is served by root; a process of our own user could do us no more harm than
  // it already can. Anybody else listening there is not the service.
  if (options.privileged && cred.uid != 0 && cred.uid != ::geteuid()) {
    AG_LOG_PLAIN("xpc: %s is served by uid %u, not by root: not connecting", service, unsigned(cred.uid));
    return xpcError(kConnectionInterrupted);
  }
  int raw = fd->release();
  fillPeer(*this, raw);
  auto l = std::make_shared<SocketLink>(raw, SocketLink::Role::Client, self, maxFrame(), peerPid);
  link = l;
  // Registered while the lock is held: a disconnect cannot run in between and leave a stale watch.
  l->start(maxFrame());
  return std::shared_ptr<Link>(l);
}

bool Connection::Impl::received(const std::shared_ptr<Link>& from, Data body) {
  size_t size = body.size();
  return take(from, std::nullopt, size, [&] { return std::move(body); });
}

bool Connection::Impl::received(const std::shared_ptr<Link>& from, const uint8_t* body, size_t size) {
  std::optional<Frame> frame;
  if (size <= kMaxDirectFrame) frame = detail::decodeDataCallFrame(body, size, frameLimit.load());
  if (!frame && size <= kMaxDirectAnswer) {
    // Answers (and calls of other arguments) this small cost less to decode here than to hand to
    // the decoder; anything it would refuse is left to it.
    if (auto f = detail::decodeFrameBodyGeneral(body, size, frameLimit.load()); f && f->type != Frame::Type::Hello && f->type != Frame::Type::Echo)
      frame = std::move(f.value());
  }
  return take(from, std::move(frame), size, [&] { return Data(body, body + size); });
}

template <class Body>
bool Connection::Impl::take(const std::shared_ptr<Link>& from, std::optional<Frame> frame, size_t size, Body&& body) {
  bool schedule = false, full;
  std::optional<Pending> answered;  // a synchronous caller's answer, handed over at once
  Array answer;
  std::optional<Error> answerError;
  {
    std::lock_guard lock(inMu);
    queuedBytes += size;
    ++queuedFrames;
    // A frame read already is taken here only while nothing waits for the decoder, so that arrival
    // order holds: the decoder has handed over all it took by the time it is idle.
    if (frame && inbound.empty() && !decoding) {
      if (frame->type == Frame::Type::Call) {
        taken.push_back(Delivery{std::move(*frame), std::nullopt, std::nullopt, from});
        takenBytes += size;
      } else {
        // An answer: to a call of ours on this very socket, else to nothing (dropped).
        std::optional<Pending> p;
        {
          std::lock_guard pendingLock(mu);
          auto it = pending.find(frame->seq);
          if (it != pending.end() && it->second.link == from.get()) {
            p = std::move(it->second);
            pending.erase(it);
          }
        }
        std::optional<Error> error;
        if (frame->type == Frame::Type::Error) error = xpcError(frame->code);
        if (p && !p->wait) {
          Delivery d;
          d.frame.args = std::move(frame->args);
          d.reply = std::move(p);
          d.error = std::move(error);
          d.from = from;
          taken.push_back(std::move(d));
          takenBytes += size;
        } else {
          if (p) {
            answered = std::move(p);
            answer = std::move(frame->args);
            answerError = std::move(error);
          }
          queuedBytes -= size;
          --queuedFrames;
        }
      }
    } else {
      deliverTakenLocked();  // ahead of what the decoder hands over
      inbound.emplace_back(from, body());
      schedule = !std::exchange(decoding, true);
    }
    full = queuedFrames >= kMaxQueuedFrames || queuedBytes >= bound.load();
    if (full) {
      // Paused under the queue's lock, so that a resume for the room made meanwhile cannot come first.
      pausedLink = from;
      from->pauseReading();
    }
  }
  if (answered) complete(*answered, std::move(answer), std::move(answerError), false);
  if (schedule) {
    if (auto conn = self.lock()) decoder.async([conn] { conn->impl().decodeSome(); });
  }
  return !full;
}

void Connection::Impl::deliverTaken() {
  std::vector<Delivery> batch;
  size_t bytes;
  {
    std::lock_guard lock(inMu);
    if (taken.empty()) return;
    if (!taken.front().from->canDeliverHere()) {
      deliverTakenLocked();
      return;
    }
    // Only the reading thread adds to what is taken, and the decoder is idle while it does: what
    // leaves the lock here has nothing ahead of it but what the queue holds already.
    batch = std::exchange(taken, {});
    bytes = std::exchange(takenBytes, 0);
  }
  Interface iface;
  std::shared_ptr<ExportedObject> object;
  {
    std::lock_guard lock(mu);
    iface = exportedInterface;
    object = exported;
  }
  bool quick = std::all_of(batch.begin(), batch.end(), [&](const Delivery& d) {
    if (d.reply) return d.reply->quick && !d.error;  // an error's handler may do anything
    const MethodSpec* spec = iface.find(d.frame.selector);
    return spec && (spec->quickHandler || (object && object->answersAtOnce(d.frame.selector)));
  });
  auto block = deliveryBlock(std::move(batch), bytes, true);
  if (!block) return;
  if (!quick || !queue.runIfIdle(block)) queue.async(std::move(block));
}

void Connection::Impl::deliverTakenLocked() {
  if (taken.empty()) return;
  // Handed over under the queue's lock: nothing the decoder takes later can pass them.
  deliver(std::exchange(taken, {}), std::exchange(takenBytes, 0), true);
}

void Connection::Impl::deliver(std::vector<Delivery> deliveries, size_t bytes, bool checkLink) {
  if (auto block = deliveryBlock(std::move(deliveries), bytes, checkLink)) queue.async(std::move(block));
}

dispatch::Block Connection::Impl::deliveryBlock(std::vector<Delivery> deliveries, size_t bytes, bool checkLink) {
  auto conn = self.lock();
  if (!conn) return nullptr;
  return [conn, deliveries = std::move(deliveries), bytes, checkLink]() mutable {
    auto& impl = conn->impl();
    size_t n = deliveries.size();
    bool current = true;
    if (checkLink && n > 0) {
      // A socket that the connection left meanwhile delivers nothing more, unless the peer ended
      // it: the calls it sent before it went away still run (not after the owner's invalidate()).
      std::lock_guard lock(impl.mu);
      const auto& from = deliveries.front().from;
      current = impl.link == from || (!impl.invalidatedByOwner && from->endedByPeer());
    }
    for (auto& d : deliveries) {
      // An answer that arrived before the socket was left still reaches its caller (it is no
      // longer among the calls that leaving the socket fails).
      if (d.reply) impl.complete(*d.reply, std::move(d.frame.args), std::move(d.error), true);
      else if (current) impl.handleCall(std::move(d.frame), d.from);
    }
    deliveries.clear();
    impl.handled(n, bytes);
  };
}

void Connection::Impl::handled(size_t frames, size_t bytes) {
  std::shared_ptr<Link> resume;
  {
    std::lock_guard lock(inMu);
    queuedFrames -= frames;
    queuedBytes -= bytes;
    if (pausedLink && queuedFrames < kMaxQueuedFrames / 2 && queuedBytes < bound.load() / 2) resume = std::move(pausedLink);
  }
  if (resume) resume->resumeReading();
}

void Connection::Impl::linkFailed(const Link* which, bool protocolError) {
  const int64_t code = protocolError || listenerSide ? kConnectionInvalid : kConnectionInterrupted;
  auto conn = self.lock();
  std::weak_ptr<Link> failed;
  {
    std::lock_guard lock(mu);
    if (link.get() == which) failed = link;
  }
  if (protocolError || !conn || failed.expired()) {
    disconnect(which, code);
    return;
  }
  // The frames the link took before the peer went away are decoded first (the decoder queue is
  // serial): an answer that arrived just before the hang-up still reaches its caller.
  decoder.async([conn, failed, code] {
    if (auto l = failed.lock()) conn->impl().disconnect(l.get(), code);
  });
}

void Connection::Impl::decodeSome() {
  auto conn = self.lock();
  if (!conn) return;
  for (;;) {
    std::deque<std::pair<std::shared_ptr<Link>, Data>> batch;
    {
      std::lock_guard lock(inMu);
      if (inbound.empty()) {
        decoding = false;
        return;
      }
      batch.swap(inbound);
    }
    // Calls and answers go to the delivery queue in one block per batch, in arrival order;
    // answers that a synchronous caller waits for are handed over at once.
    std::vector<Delivery> deliveries;
    deliveries.reserve(batch.size());
    size_t doneFrames = 0, doneBytes = 0, deliveredBytes = 0;
    std::shared_ptr<Link> current;
    size_t limit;
    {
      std::lock_guard lock(mu);
      current = link;
      limit = maxFrame();
    }
    for (auto& [from, body] : batch) {
      size_t bytes = body.size();
      if (from != current) {  // an older socket's frame
        ++doneFrames;
        doneBytes += bytes;
        continue;
      }
      auto frame = decodeFrameBody(body.data(), body.size(), limit);
      body = Data();
      if (!frame) {
        // A peer that speaks anything but the protocol loses its connection.
        ++doneFrames;
        doneBytes += bytes;
        disconnect(from.get(), kConnectionInvalid);
        current.reset();
        continue;
      }
      Frame& f = frame.value();
      if (f.type == Frame::Type::Call) {
        deliveries.push_back(Delivery{std::move(f), std::nullopt, std::nullopt, from});
        deliveredBytes += bytes;
        continue;
      }
      std::optional<Pending> p;
      if (f.type == Frame::Type::Reply || f.type == Frame::Type::Error) {
        std::lock_guard lock(mu);
        auto it = pending.find(f.seq);
        if (it != pending.end() && it->second.link == from.get()) {
          p = std::move(it->second);
          pending.erase(it);
        }
      }
      if (!p) {
        ++doneFrames;
        doneBytes += bytes;
        continue;
      }
      std::optional<Error> error;
      if (f.type == Frame::Type::Error) error = xpcError(f.code);
      if (p->wait) {
        complete(*p, std::move(f.args), std::move(error), false);
        ++doneFrames;
        doneBytes += bytes;
        continue;
      }
      Delivery d;
      d.frame.args = std::move(f.args);
      d.reply = std::move(p);
      d.error = std::move(error);
      deliveries.push_back(std::move(d));
      deliveredBytes += bytes;
    }
    if (doneFrames) handled(doneFrames, doneBytes);
    if (deliveries.empty()) continue;
    deliver(std::move(deliveries), deliveredBytes, false);
  }
}

void Connection::Impl::complete(Pending& p, Array results, std::optional<Error> error, bool onQueue) {
  if (p.wait) {
    {
      std::lock_guard lock(p.wait->m);
      p.wait->done = true;
      p.wait->results = std::move(results);
      p.wait->error = std::move(error);
      // Written under the lock: the caller reading the socket has not yet left its wait (nor
      // closed that descriptor).
      if (p.wait->wakeFd >= 0 && tlsReadingFor != p.wait.get()) ::eventfd_write(p.wait->wakeFd, 1);
    }
    // Woken once the lock is free, so that the caller does not wake only to wait for it (the
    // Pending keeps the wait alive until then).
    p.wait->cv.notify_all();
    return;
  }
  if (error) {
    if (!p.onError) return;
    if (onQueue) p.onError(*error);
    else queue.async([h = std::move(p.onError), e = *error] { h(e); });
  } else if (p.onReply) {
    if (onQueue) p.onReply(results);
    else queue.async([h = std::move(p.onReply), r = std::move(results)] { h(r); });
  }
}

void Connection::Impl::handleCall(Frame frame, const std::shared_ptr<Link>& from) {
  std::shared_ptr<ExportedObject> object;
  Interface iface;
  size_t limit;
  {
    std::lock_guard lock(mu);
    object = exported;
    iface = exportedInterface;
    limit = maxFrame();
  }
  const MethodSpec* spec = iface.find(frame.selector);
  auto sendError = [&](int64_t code) {
    Frame err;
    err.type = Frame::Type::Error;
    err.seq = frame.seq;
    err.code = code;
    if (auto bytes = encodeFrame(err)) from->send(std::move(bytes.value()));
  };
  if (!object || !spec || !spec->accepts(frame.args)) {
    AG_LOG_PLAIN("xpc: refused call %s on %s", frame.selector, service);
    if (frame.seq) sendError(kReplyInvalid);
    return;
  }
  Reply reply = [](Array) {};
  auto once = std::make_shared<std::atomic<bool>>(false);
  if (spec->hasReply && frame.seq) {
    auto conn = self.lock();
    uint64_t seq = frame.seq;
    std::weak_ptr<Link> weakLink = from;
    reply = [conn, once, seq, weakLink, limit](Array results) {
      if (!conn || once->exchange(true)) return;
      auto l = weakLink.lock();
      if (!l) return;
      {
        std::lock_guard lock(conn->impl().mu);
        if (conn->impl().link != l) return;  // that peer is gone
      }
      Frame r;
      r.type = Frame::Type::Reply;
      r.seq = seq;
      r.args = std::move(results);
      auto bytes = encodeFrame(std::move(r), limit);
      if (!bytes) {
        // The caller learns that the reply could not be sent instead of waiting for it.
        AG_LOG_PLAIN("xpc: reply to %llu not sent: %s", seq, bytes.error().localizedDescription());
        Frame err;
        err.type = Frame::Type::Error;
        err.seq = seq;
        err.code = kMessageUnencodable;
        bytes = encodeFrame(err);
      }
      if (!l->send(std::move(bytes.value()))) conn->impl().disconnect(l.get(), conn->impl().listenerSide ? kConnectionInvalid : kConnectionInterrupted);
    };
  }
  CurrentCall call{spec->hasReply ? frame.seq : 0, from.get(), once};
  CurrentCall* outer = std::exchange(tCurrentCall, &call);
  object->invoke(frame.selector, frame.args, std::move(reply));
  tCurrentCall = outer;
}

void Connection::Impl::disconnect(const Link* which, int64_t code) {
  std::map<uint64_t, Pending> failed;
  std::function<void()> handler;
  std::shared_ptr<Link> l;
  {
    std::lock_guard lock(mu);
    bool invalidating = code == kConnectionInvalid;
    if (which && link.get() != which) return;  // an older socket's news
    if (invalidating && invalidated) return;
    if (!invalidating && !link) return;
    l = std::move(link);
    link.reset();
    startReading = nullptr;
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
  if (l) l->close();
  for (auto& [seq, p] : failed) complete(p, {}, xpcError(code), false);
  if (code != kConnectionInvalid) {
    if (handler) queue.async(std::move(handler));
    return;
  }
  // Invalidated: once the calls already on the queue and the handler have run, the connection
  // lets go of its exported object. An object that keeps a reply it still owes holds the
  // connection through it, and the two would otherwise keep each other for good.
  queue.async([handler = std::move(handler), weak = self] {
    if (handler) handler();
    std::shared_ptr<ExportedObject> gone;
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->impl().mu);
      gone = std::move(c->impl().exported);
    }
  });
}

void Connection::Impl::call(const Proxy& proxy, const std::string& selector, Array args, ReplyHandler reply) {
  // Error handlers run with no lock held: they may ask the connection anything.
  auto fail = [&](int64_t code) {
    if (!proxy.onError_) return;
    if (proxy.sync_) proxy.onError_(xpcError(code));
    else queue.async([h = proxy.onError_, code] { h(xpcError(code)); });
  };
  const MethodSpec* spec = nullptr;
  Interface remote;
  {
    std::lock_guard lock(mu);
    remote = remoteInterface;
  }
  if (!remote.empty()) {
    spec = remote.find(selector);
    if (!spec) {
      AG_LOG_PLAIN("xpc: %s is not a method of %s", selector, remote.name());
      fail(kReplyInvalid);
      return;
    }
  }
  bool wantsReply = spec ? spec->hasReply : bool(reply);

  std::optional<int64_t> failure;
  std::shared_ptr<Link> l;
  std::shared_ptr<SyncWait> wait;
  uint64_t seq = 0;
  size_t limit = 0;
  {
    std::lock_guard lock(mu);
    if (invalidated) {
      failure = kConnectionInvalid;
    } else if (!link && listenerSide) {
      failure = kConnectionInvalid;
    } else if (!link && !connectLocked()) {
      failure = kConnectionInterrupted;
    } else {
      l = link;
      limit = maxFrame();
      if (wantsReply) {
        seq = nextSeq++;
        Pending p;
        p.link = l.get();
        p.onError = proxy.onError_;
        p.quick = spec && spec->quickReplies;
        if (proxy.sync_) {
          wait = std::make_shared<SyncWait>();
          p.wait = wait;
        } else {
          p.onReply = std::move(reply);
        }
        pending.emplace(seq, std::move(p));
      }
    }
  }
  if (failure) {
    fail(*failure);
    return;
  }
  Frame frame;
  frame.type = Frame::Type::Call;
  frame.selector = selector;
  frame.seq = seq;
  frame.args = std::move(args);
  auto bytes = encodeFrame(std::move(frame), limit);
  if (!bytes) {
    AG_LOG_PLAIN("xpc: %s not sent: %s", selector, bytes.error().localizedDescription());
    if (seq) {
      std::lock_guard lock(mu);
      pending.erase(seq);
    }
    fail(kMessageUnencodable);
    return;
  }
  if (!l->send(std::move(bytes.value()))) {
    int64_t code = listenerSide ? kConnectionInvalid : kConnectionInterrupted;
    disconnect(l.get(), code);  // fails this call's reply too
    if (!wantsReply) fail(code);
  }
  if (!wait) return;
  {
    dispatch::detail::BlockingScope blocking;
    l->readUntilAnswered(*wait);
    std::unique_lock lock(wait->m);
    wait->cv.wait(lock, [&] { return wait->done; });
  }
  if (wait->error) {
    if (proxy.onError_) proxy.onError_(*wait->error);
  } else if (reply) {
    reply(wait->results);
  }
}

void Connection::Impl::callEach(const Proxy& proxy, const std::string& selector, std::vector<Array> argsList) {
  if (argsList.empty()) return;
  const MethodSpec* spec = nullptr;
  Interface remote;
  {
    std::lock_guard lock(mu);
    remote = remoteInterface;
  }
  if (!remote.empty()) spec = remote.find(selector);
  if (!spec || spec->hasReply || proxy.sync_ || argsList.size() == 1) {
    // What call() judges and reports for each: an unknown method, a reply to wait for.
    for (auto& args : argsList) call(proxy, selector, std::move(args), {});
    return;
  }
  auto fail = [&](int64_t code) {
    if (proxy.onError_) queue.async([h = proxy.onError_, code] { h(xpcError(code)); });
  };
  std::optional<int64_t> failure;
  std::shared_ptr<Link> l;
  size_t limit = 0;
  {
    std::lock_guard lock(mu);
    if (invalidated || (!link && listenerSide)) failure = kConnectionInvalid;
    else if (!link && !connectLocked()) failure = kConnectionInterrupted;
    else {
      l = link;
      limit = maxFrame();
    }
  }
  if (failure) {
    for (size_t i = 0; i < argsList.size(); ++i) fail(*failure);
    return;
  }
  // The frames go out in one write, or in a few when together they would be more than a frame
  // may hold.
  Data out;
  size_t unsent = 0;
  auto flush = [&] {
    if (out.empty()) return true;
    if (l->send(std::move(out))) {
      out = Data();
      unsent = 0;
      return true;
    }
    int64_t code = listenerSide ? kConnectionInvalid : kConnectionInterrupted;
    disconnect(l.get(), code);
    for (size_t i = 0; i < unsent; ++i) fail(code);
    return false;
  };
  for (size_t i = 0; i < argsList.size(); ++i) {
    Frame frame;
    frame.type = Frame::Type::Call;
    frame.selector = selector;
    frame.args = std::move(argsList[i]);
    if (auto s = appendFrame(out, std::move(frame), limit); !s.ok()) {
      AG_LOG_PLAIN("xpc: %s not sent: %s", selector, s.error().localizedDescription());
      fail(kMessageUnencodable);
      continue;
    }
    ++unsent;
    if (out.size() >= limit && !flush()) {
      for (size_t k = i + 1; k < argsList.size(); ++k) fail(listenerSide ? kConnectionInvalid : kConnectionInterrupted);
      return;
    }
  }
  flush();
}

void Proxy::call(const std::string& selector, Array args, ReplyHandler reply) const {
  if (!connection_) return;
  connection_->impl().call(*this, selector, std::move(args), std::move(reply));
}

void Proxy::callEach(const std::string& selector, std::vector<Array> argsList) const {
  if (!connection_) return;
  connection_->impl().callEach(*this, selector, std::move(argsList));
}

}  // namespace platform::xpc
