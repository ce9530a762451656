#include <sys/random.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fs/UnixSocket.h"
#include "platform/log/Log.h"
#include "platform/xpc/ConnectionImpl.h"
#include "platform/xpc/SocketLink.h"

namespace platform::xpc {

namespace {

// Set while the calling thread is the I/O thread handling one of its sockets.
thread_local bool tlsReading = false;

struct ReadingScope {
  bool saved = std::exchange(tlsReading, true);
  ~ReadingScope() { tlsReading = saved; }
};

// Set while a synchronous caller reads a socket for its answer: a failure found meanwhile is
// reported once it let the reading state go (ending a link waits for the I/O thread, which may be
// waiting for that state), 1 for the peer's doing, 2 for a protocol error.
thread_local const SocketLink* tlsWaiterReading = nullptr;
thread_local int tlsDeferredFail = 0;

// The eventfd on which a synchronous caller that reads the socket also learns that its answer
// came another way (the decoder, a disconnect): one per thread, made on first use.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

int threadWakeFd() {
  static thread_local WakeFd wake;
  return wake.fd;
}

// The links alive in this process, written out at exit. Never destroyed: links may outlive the
// static objects.
struct LiveLinks {
  std::mutex mu;
  std::unordered_set<SocketLink*> links;
  const pid_t pid = ::getpid();  // the process they belong to (not a child forked from it)
};

LiveLinks& liveLinks() {
  static LiveLinks* live = [] {
    auto* l = new LiveLinks;
    std::atexit([] { SocketLink::writeAllAtExit(); });
    return l;
  }();
  return *live;
}

// Takes the lock unless it stays held until `until` (the I/O thread holds a link's lock only for
// moments).
bool lockBefore(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until) {
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace

SocketLink::SocketLink(int fd, Role role, std::weak_ptr<Connection> owner, size_t maxFrame, pid_t peerPid)
    : fd_(fd),
      role_(role),
      owner_(std::move(owner)),
      maxOut_(std::max(kMinOutgoingBytes, 2 * maxFrame + 8)),
      splitter_(maxFrame),
      state_(role == Role::Client ? State::AwaitHello : State::Admitting),
      peerPid_(peerPid) {
  if (getrandom(nonce_.data(), nonce_.size(), 0) != ssize_t(nonce_.size())) {
    for (auto& b : nonce_) b = uint8_t(std::rand());
  }
  if (role == Role::Listener) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  auto& live = liveLinks();
  std::lock_guard lock(live.mu);
  live.links.insert(this);
}

SocketLink::~SocketLink() {
  {
    // (An exit that is writing waits no longer than its time-out.)
    auto& live = liveLinks();
    std::lock_guard lock(live.mu);
    live.links.erase(this);
  }
  deadline_.invalidate();
  if (fd_ >= 0) ::close(fd_);
}

void SocketLink::start(size_t maxFrame) {
  std::lock_guard lock(mu_);
  if (closed_ || started_) return;
  started_ = true;
  splitter_.setMaxFrameSize(maxFrame);
  // A connection that is watched stays alive until it is closed, like a resumed connection.
  keepAlive_ = owner_.lock();
  if (role_ == Role::Client) handshakeDeadline_ = clock::now() + kHandshakeTimeout;
  std::weak_ptr<SocketLink> weak = shared_from_this();
  // The loop's callback keeps the link alive while it is watched.
  source_ = runloop::RunLoop::background().addFdSource(fd_, runloop::kFdReadable,
                                                        [self = shared_from_this()](unsigned what) { self->onReady(what); });
  if (role_ == Role::Client) runloop::RunLoop::background().performBlock([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard reading(self->readMu_);
      self->updateDeadline();
    }
  });
}

void SocketLink::admit() {
  std::weak_ptr<SocketLink> weak = shared_from_this();
  // Everything about the handshake happens on the I/O thread, so the echo can never be read
  // before the state that expects it is set.
  runloop::RunLoop::background().performBlock([weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    std::lock_guard reading(self->readMu_);
    Frame hello;
    hello.type = Frame::Type::Hello;
    hello.nonce.assign(self->nonce_.begin(), self->nonce_.end());
    auto bytes = encodeFrame(hello);
    self->state_ = State::AwaitEcho;
    self->handshakeDeadline_ = clock::now() + kHandshakeTimeout;
    bool ok;
    {
      std::lock_guard lock(self->mu_);
      self->putFirstLocked(std::move(bytes.value()));
      self->holding_ = false;
      ok = self->flushLocked();
      self->updateWatchLocked();
    }
    if (!ok) {
      self->fail(false);
      return;
    }
    self->updateDeadline();
  });
}

bool SocketLink::send(Data frame) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  auto pendingBytes = [&] { return outBytes_; };
  // The I/O thread is what makes room: it cannot wait for it.
  if (!tlsReading && pendingBytes() > 0 && pendingBytes() + frame.size() > maxOut_) {
    auto until = std::chrono::steady_clock::now() + kSendTimeout;
    bool room = room_.wait_until(lock, until, [&] {
      return closed_ || pendingBytes() == 0 || pendingBytes() + frame.size() <= maxOut_;
    });
    if (closed_) return false;
    if (!room) {
      lock.unlock();
      AG_LOG_PLAIN("xpc: the peer took nothing for %lld s; dropping the connection", std::chrono::duration_cast<std::chrono::seconds>(kSendTimeout).count());
      fail(false);
      return false;
    }
  }
  const bool behind = pendingBytes() > 0;
  outBytes_ += frame.size();
  out_.push_back(std::move(frame));
  // Behind bytes that the I/O thread writes (when the socket has room, or as a write handed to it),
  // the frame waits for that write too: one system call then takes many frames, and none is tried
  // against a full socket.
  bool waitsForIo = behind && !detached_ && ((watched_ & runloop::kFdWritable) || flushHandedOver_);
  if (!holding_ && !waitsForIo && !behind && !detached_ && !tlsReading &&
      std::chrono::steady_clock::now() - lastWrite_ < kCoalesceWindow && peerHasUnread()) {
    // The peer is still reading what came just before: the frames sent meanwhile leave together.
    flushHandedOver_ = true;
    waitsForIo = true;
    std::weak_ptr<SocketLink> weak = shared_from_this();
    runloop::RunLoop::background().performBlock([weak] {
      if (auto self = weak.lock()) self->flushHandedOver();
    });
  }
  bool ok = holding_ || waitsForIo || flushLocked();
  if (ok) updateWatchLocked();
  lock.unlock();
  if (!ok) {
    fail(false);
    return false;
  }
  return true;
}

// Whether bytes written to the socket are still unread by the peer.
bool SocketLink::peerHasUnread() const {
  int unread = 0;
  return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread > 0;
}

void SocketLink::flushHandedOver() {
  bool ok;
  {
    std::lock_guard lock(mu_);
    flushHandedOver_ = false;
    if (closed_) return;
    ok = flushLocked();
    if (ok) updateWatchLocked();
  }
  if (!ok) fail(false);
}

// The frames waiting go out in one system call, as many as the socket takes; each frame's memory
// goes once it is written.
bool SocketLink::flushLocked() {
  while (outBytes_ > 0) {
    std::array<iovec, kMaxWriteFrames> iov;
    size_t count = 0, skip = outPos_;
    for (auto it = out_.begin(); it != out_.end() && count < iov.size(); ++it, skip = 0)
      iov[count++] = iovec{it->data() + skip, it->size() - skip};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      dropWrittenLocked(size_t(n));
      lastWrite_ = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  room_.notify_all();
  return true;
}

void SocketLink::dropWrittenLocked(size_t written) {
  outBytes_ -= written;
  while (written > 0) {
    const size_t left = out_.front().size() - outPos_;
    if (written < left) {
      outPos_ += written;
      return;
    }
    written -= left;
    out_.pop_front();
    outPos_ = 0;
  }
}

// A frame of the handshake goes ahead of the frames waiting (none of which has begun: nothing is
// written before the handshake).
void SocketLink::putFirstLocked(Data frame) {
  outBytes_ += frame.size();
  out_.insert(out_.begin() + (outPos_ > 0 ? 1 : 0), std::move(frame));
}

void SocketLink::updateWatchLocked() {
  if (closed_ || !started_ || detached_) return;
  unsigned events = readPaused_ || waiterReads_ ? 0u : runloop::kFdReadable;
  if (!holding_ && outBytes_ > 0) events |= runloop::kFdWritable;
  if (events != watched_) {
    watched_ = events;
    source_.setEvents(events);
  }
}

void SocketLink::pauseReading() {
  std::lock_guard lock(mu_);
  readPaused_ = true;
  updateWatchLocked();
}

void SocketLink::resumeReading() {
  {
    std::lock_guard lock(mu_);
    if (!readPaused_) return;
    readPaused_ = false;
    if (detached_ && !closed_) {
      detached_ = false;
      watched_ = runloop::kFdReadable;
      source_ = runloop::RunLoop::background().addFdSource(fd_, runloop::kFdReadable,
                                                            [self = shared_from_this()](unsigned what) { self->onReady(what); });
    }
    updateWatchLocked();
  }
  // The read that filled the queue may have taken more frames than it could hand over, and the
  // socket may have nothing more to wake the loop with: those frames are taken now.
  std::weak_ptr<SocketLink> weak = shared_from_this();
  runloop::RunLoop::background().performBlock([weak] {
    auto self = weak.lock();
    if (!self || self->closed_ || self->readPaused_) return;
    ReadingScope reading;
    std::lock_guard readLock(self->readMu_);
    if (self->takeFrames() && !self->closed_) self->updateDeadline();
  });
}

bool SocketLink::canDeliverHere() const {
  if (!tlsReading) return false;
  std::lock_guard lock(mu_);
  return !closed_ && !holding_ && outBytes_ == 0;
}

void SocketLink::close() {
  std::shared_ptr<Connection> owner;
  bool failed;
  {
    std::lock_guard lock(mu_);
    failed = closed_.exchange(true);
    // What was sent and is still in the buffer (left to the I/O thread) goes out as far as the
    // socket takes it now: a frame that send() took is not lost to a close that follows it.
    if (!failed && !holding_) flushLocked();
    room_.notify_all();
    owner = std::move(keepAlive_);
  }
  // A link that failed takes itself out of the loop on the I/O thread (fail()); the connection
  // closes it from another thread once the frames it took are decoded.
  if (failed) return;
  source_.remove();
  ::shutdown(fd_, SHUT_RDWR);
}

void SocketLink::writeAllAtExit() {
  auto& live = liveLinks();
  if (::getpid() != live.pid) return;  // a forked child: the sockets and their frames are its parent's
  const auto until = std::chrono::steady_clock::now() + kExitWriteTimeout;
  // Held to the end: no link goes meanwhile.
  std::unique_lock lock(live.mu, std::defer_lock);
  if (!lockBefore(lock, until)) return;
  std::vector<SocketLink*> left(live.links.begin(), live.links.end());
  std::vector<pollfd> waiting;
  for (;;) {
    waiting.clear();
    bool handshake = false;
    std::erase_if(left, [&](SocketLink* link) {
      switch (link->writeAtExit(until)) {
        case ExitWait::Room:
          waiting.push_back(pollfd{link->fd_, POLLOUT, 0});
          return false;
        case ExitWait::Handshake:
          handshake = true;
          return false;
        case ExitWait::Done:
          break;
      }
      return true;
    });
    const auto now = std::chrono::steady_clock::now();
    if (left.empty() || now >= until) return;
    // Room shows on the sockets; a handshake only in the link's state, looked at every millisecond.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (handshake) wait = std::min(wait, std::chrono::milliseconds(1));
    ::poll(waiting.data(), waiting.size(), int(std::max<int64_t>(1, wait.count())));
  }
}

SocketLink::ExitWait SocketLink::writeAtExit(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lockBefore(lock, until) || closed_ || outBytes_ == 0) return ExitWait::Done;
  // Frames held for the handshake go once the I/O thread has it, which it cannot while it is the
  // thread that exits.
  if (holding_) return tlsReading ? ExitWait::Done : ExitWait::Handshake;
  if (!flushLocked() || outBytes_ == 0) return ExitWait::Done;
  return ExitWait::Room;
}

void SocketLink::fail(bool protocolError) {
  if (tlsWaiterReading == this) {
    tlsDeferredFail = std::max(tlsDeferredFail, protocolError ? 2 : 1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    endedByPeer_ = !protocolError;
    room_.notify_all();
  }
  if (auto c = owner_.lock()) c->impl().linkFailed(this, protocolError);
  std::shared_ptr<Connection> owner;
  {
    std::lock_guard lock(mu_);
    owner = std::move(keepAlive_);
  }
  source_.remove();
  ::shutdown(fd_, SHUT_RDWR);
}

void SocketLink::onReady(unsigned what) {
  ReadingScope reading;
  // Writing first: a hang-up is reported as writable too, and what is still to be written fails
  // at once instead of waiting for a socket that left the loop.
  if (what & runloop::kFdWritable) {
    bool ok;
    {
      std::lock_guard lock(mu_);
      ok = flushLocked();
      if (ok) updateWatchLocked();
    }
    if (!ok) {
      fail(false);
      return;
    }
  }
  if (readPaused_ && (what & runloop::kFdReadable)) {
    // A hang-up is reported even to a source that watches nothing: while reading is paused the
    // socket leaves the loop, and comes back when the connection has room.
    std::lock_guard lock(mu_);
    if (readPaused_ && !(watched_ & runloop::kFdReadable)) {
      source_.remove();
      detached_ = true;
      return;
    }
  }
  if (what & runloop::kFdReadable) {
    std::lock_guard reading(readMu_);
    readSome();
  }
}

void SocketLink::readSome() {
  uint8_t buf[65536];
  size_t budget = kReadBudget;
  // The calls of every piece read in this wake-up go to the connection's queue together, once
  // reading stops: a reader that keeps pace with its writer takes a frame or two per receive, and
  // handing each piece over on its own would wake the queue's worker for every frame.
  // (Before a failure too: what came before the hang-up is delivered.)
  auto deliver = [this] {
    if (auto owner = owner_.lock()) owner->impl().deliverTaken();
  };
  while (budget > 0 && !closed_ && !readPaused_) {
    bool checkSender = role_ == Role::Listener && state_ != State::Open;
    ssize_t n;
    bool fromPeer = true;
    if (checkSender) {
      // Before the echo every byte is weighed by who wrote it: the kernel names the sending
      // process of each piece (SO_PASSCRED), and pieces of different senders are never merged.
      pid_t sender = -1;
      n = fs::receiveWithSender(fd_, buf, sizeof buf, sender);
      fromPeer = n > 0 && sender == peerPid_;
    } else {
      n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    }
    if (n > 0) {
      if (!fromPeer) foreignEnd_ = received_ + uint64_t(n);
      received_ += uint64_t(n);
      splitter_.append(buf, size_t(n));
      budget -= std::min(budget, size_t(n));
      if (!takeSome()) break;
      // A receive that did not fill the buffer emptied the socket: what arrives after it wakes
      // the loop again, and another receive now would only find nothing (one system call per
      // wake-up saved; a round trip has two). Before the echo a receive stops at a change of
      // sender, so a short one says nothing there.
      if (!checkSender && size_t(n) < sizeof buf) break;
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      // Frames read before and not yet taken (the connection's queue was full) are taken first;
      // when they do not fit either, the end is seen again once reading resumes.
      if (!takeSome()) break;
      deliver();
      fail(false);
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
  }
  deliver();
  if (!closed_) updateDeadline();
}

void SocketLink::readUntilAnswered(SyncWait& wait) {
  // Not on the I/O thread (it reads anyway), and only on an open socket that nobody else reads
  // for a caller.
  const int wake = threadWakeFd();
  if (tlsReading || wake < 0) return;
  {
    std::lock_guard reading(readMu_);
    if (state_ != State::Open) return;
    std::lock_guard lock(mu_);
    if (closed_ || waiterReads_ || readPaused_ || detached_ || !started_ || holding_) return;
    waiterReads_ = true;
    updateWatchLocked();
  }
  auto answered = [&] {
    std::lock_guard lock(wait.m);
    return wait.done;
  };
  bool waiting;
  {
    std::lock_guard lock(wait.m);
    waiting = !wait.done;
    if (waiting) wait.wakeFd = wake;
  }
  while (waiting && !answered()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && p[1].revents) {
      // Answered another way (or a wake-up left from an earlier wait of this thread).
      uint64_t count;
      (void)::eventfd_read(wake, &count);
    }
    if (r <= 0 || !p[0].revents) continue;
    std::lock_guard reading(readMu_);
    tlsWaiterReading = this;
    tlsReadingFor = &wait;
    bool more = readForWaiter();
    tlsReadingFor = nullptr;
    tlsWaiterReading = nullptr;
    if (!more) break;
  }
  {
    std::lock_guard lock(wait.m);
    wait.wakeFd = -1;
  }
  {
    // What arrives from now on (a hang-up or an error seen here too) is the I/O thread's again.
    std::lock_guard lock(mu_);
    waiterReads_ = false;
    updateWatchLocked();
  }
  if (int failed = std::exchange(tlsDeferredFail, 0)) fail(failed == 2);
}

// The caller's read: what the socket holds now, taken as the I/O thread takes it. False when the
// caller leaves reading to the I/O thread: the peer ended, reading paused, or the link failed.
bool SocketLink::readForWaiter() {
  uint8_t buf[65536];
  size_t budget = kReadBudget;
  bool more = true;
  while (budget > 0) {
    if (closed_ || readPaused_) {
      more = false;
      break;
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      received_ += uint64_t(n);
      splitter_.append(buf, size_t(n));
      budget -= std::min(budget, size_t(n));
      if (!takeSome()) {
        more = false;
        break;
      }
      if (size_t(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The end, or nothing more: an end is the I/O thread's to report.
    more = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    break;
  }
  if (auto owner = owner_.lock()) owner->impl().deliverTaken();
  // A frame begun is due within its time, on the I/O thread's timer.
  if (!closed_ && tlsDeferredFail == 0) updateDeadline();
  return more && !closed_ && !readPaused_ && tlsDeferredFail == 0;
}

bool SocketLink::takeFrames() {
  bool more = takeSome();
  // The calls read at once go to the connection's queue together.
  if (auto owner = owner_.lock()) owner->impl().deliverTaken();
  return more;
}

bool SocketLink::takeSome() {
  for (;;) {
    uint64_t start = splitter_.consumed();
    bool bad = false;
    const uint8_t* bytes;
    size_t size;
    if (!splitter_.peek(bytes, size, bad)) {
      if (!bad) return true;
      fail(true);
      return false;
    }
    if (state_ == State::Open) {
      auto owner = owner_.lock();
      if (!owner) return false;
      bool room = owner->impl().received(shared_from_this(), bytes, size);
      splitter_.skip();
      if (!room) return false;
      continue;
    }
    auto body = std::make_optional<Data>(bytes, bytes + size);
    splitter_.skip();
    switch (state_) {
      case State::Admitting:
      case State::AwaitEcho: {
        // Our clients write nothing before the echo, and the echo only once the hello came: any
        // other frame was written by somebody else (perhaps before an exec of the checked program),
        // and ends the connection before it counts. So does an echo another process wrote.
        std::optional<Frame> echo;
        if (state_ == State::AwaitEcho && body->size() <= 128 && start >= foreignEnd_) {
          auto f = decodeFrameBody(body->data(), body->size());
          if (f && f->type == Frame::Type::Echo && std::equal(f->nonce.begin(), f->nonce.end(), nonce_.begin()))
            echo = std::move(f.value());
        }
        if (!echo) {
          AG_LOG_PLAIN("xpc: pid %d sent a frame before the handshake: dropping the connection", int(peerPid_));
          fail(true);
          return false;
        }
        state_ = State::Open;
        int off = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
        continue;
      }
      case State::AwaitHello: {
        auto f = decodeFrameBody(body->data(), body->size());
        if (!f || f->type != Frame::Type::Hello) {
          fail(true);
          return false;
        }
        Frame echo;
        echo.type = Frame::Type::Echo;
        echo.nonce = f->nonce;
        auto bytes = encodeFrame(echo);
        state_ = State::Open;
        bool ok;
        {
          std::lock_guard lock(mu_);
          putFirstLocked(std::move(bytes.value()));
          holding_ = false;
          ok = flushLocked();
          if (ok) updateWatchLocked();
        }
        if (!ok) {
          fail(false);
          return false;
        }
        continue;
      }
      case State::Open:
        continue;  // taken above
    }
  }
}

// The deadline that applies now: the handshake's, or that of a frame begun and not finished
// (unless reading is paused on our side).
void SocketLink::updateDeadline() {
  clock::TimePoint due = clock::TimePoint::max();
  if (state_ == State::AwaitHello || state_ == State::AwaitEcho) {
    due = handshakeDeadline_;
  } else if (state_ == State::Open && splitter_.buffered() > 0 && !readPaused_) {
    if (!partial_ || partialStart_ != splitter_.consumed()) {
      partial_ = true;
      partialStart_ = splitter_.consumed();
      partialSince_ = clock::now();
    }
    due = partialSince_ + kFrameTimeout;
  } else {
    partial_ = false;
  }
  if (due == clock::TimePoint::max() || deadlineArmed_) return;
  deadlineArmed_ = true;
  std::weak_ptr<SocketLink> weak = shared_from_this();
  deadline_ = runloop::RunLoop::background().addTimer(std::max(due - clock::now(), clock::Duration(0)), false,
                                                      [weak](const runloop::Timer&) {
                                                        if (auto self = weak.lock()) {
                                                          std::lock_guard reading(self->readMu_);
                                                          self->onDeadline();
                                                        }
                                                      });
}

void SocketLink::onDeadline() {
  deadlineArmed_ = false;
  if (closed_) return;
  auto now = clock::now();
  bool handshaking = state_ == State::AwaitHello || state_ == State::AwaitEcho;
  if ((handshaking && now >= handshakeDeadline_) ||
      (!handshaking && partial_ && !readPaused_ && partialStart_ == splitter_.consumed() && splitter_.buffered() > 0 &&
       now >= partialSince_ + kFrameTimeout)) {
    AG_LOG_PLAIN("xpc: %s did not arrive in time; dropping the connection", handshaking ? "the handshake" : "a frame");
    fail(false);
    return;
  }
  updateDeadline();
}

}  // namespace platform::xpc
