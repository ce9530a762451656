/*
 * Runs a client TCP connection, optionally upgraded to TLS, as a state machine on the main run
 * loop. Public calls hop to that loop and queue reads and writes; pump() works through both
 * queues, starts the handshake when its turn comes and chooses which descriptor events to wait
 * for. Received bytes collect in in_ until a read takes them, and bytes to send collect in out_
 * until the kernel does. OpenSSL sees only memory buffers, so both kinds of connection share the
 * same socket code. Results reach the delegate on its own queue, and closing drops what is still
 * queued.
 */
#include "platform/net/AsyncSocket/AsyncSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/fs/FileSystem.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/runloop/RunLoop.h"

namespace platform::net {
namespace {

// Bounds a delimited read whose caller passed 0 as maximum, so a peer that never sends the
// delimiter cannot grow in_ without end.
constexpr size_t kDefaultMaxDelimitedRead = 1 << 20;
// Size of buffers on the stack. receive() can call decrypt(), which calls drainTls(), each with
// one of its own: 192 KiB in one call chain, to be kept in mind before raising this.
constexpr size_t kReadChunk = 64 * 1024;
// Tested before each recv, so it is a soft bound: with 250 KiB read, one more chunk may bring the
// event to 314 KiB. It keeps one busy peer from holding the main run loop.
constexpr size_t kMaxReadPerEvent = 256 * 1024;

Error socketError(int code, std::string text) {
  return Error::withDescription(std::string(kAsyncSocketErrorDomain), code, std::move(text));
}

// Takes the errno value as an argument because building the text or closing a descriptor may
// change errno. The error domain matters too: connectNext() goes on to another address after a
// bind error of this domain, but not after one of the socket's own.
Error errnoError(int err, const std::string& what) {
  return Error::withDescription(std::string(fs::kPosixErrorDomain), err, what + ": " + std::strerror(err));
}

// Empties the calling thread's OpenSSL error queue, so that old entries are not taken for the
// cause of a later failure.
std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("TLS failure") : out;
}

// Client contexts by CA file (empty: the system's store); made once, kept for the process.
SSL_CTX* contextFor(const std::string& caFile) {
  // The map is allocated and never deleted, so no destructor at process exit pulls it from under a
  // socket still in use. The mutex is held while a context is loaded, so two sockets asking for
  // the same file cannot both create it.
  static std::mutex mutex;
  static auto* contexts = new std::map<std::string, SSL_CTX*>;
  std::lock_guard g(mutex);
  auto it = contexts->find(caFile);
  if (it != contexts->end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  // A failure is not remembered: the next call for the same file tries to load it again.
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  contexts->emplace(caFile, ctx);
  return ctx;
}

// Has room for either family; length is the size of the address actually held, as bind and connect
// expect it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// A numeric address (IPv4, or IPv6 with or without brackets) with the port.
std::optional<Address> numericAddress(std::string host, uint16_t port) {
  // "[::1]" has 5 characters and becomes the 3 of "::1". The size test leaves "[]" as it is, which
  // then parses as neither family.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof *v4;
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof *v6;
    return a;
  }
  return std::nullopt;
}

// Binds fd (of family) to the interface or local address; an error when it cannot.
std::optional<Error> bindToInterface(int fd, int family, const std::string& iface) {
  // Port 0 leaves the choice of the local port to the system.
  if (auto local = numericAddress(iface, 0)) {
    if (local->family() != family) return socketError(kAsyncSocketErrorBadParam, "the local address is of another family");
    if (bind(fd, reinterpret_cast<sockaddr*>(&local->storage), local->length) != 0) return errnoError(errno, "bind " + iface);
    return std::nullopt;
  }
  // The kernel's name field holds IFNAMSIZ bytes with the closing NUL, so a name of that length or
  // longer cannot exist.
  if (iface.size() >= IFNAMSIZ || if_nametoindex(iface.c_str()) == 0)
    return socketError(kAsyncSocketErrorBadParam, "no interface named " + iface);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), socklen_t(iface.size())) == 0) return std::nullopt;
  if (errno != EPERM && errno != EACCES) return errnoError(errno, "bind to device " + iface);
  // Not privileged: the interface's own address.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errnoError(errno, "getifaddrs");
  std::optional<Address> local;
  // The list has an entry for each address of an interface, and some without an address; the first
  // one of the target's family is taken.
  for (ifaddrs* i = list; i && !local; i = i->ifa_next) {
    if (!i->ifa_addr || iface != i->ifa_name || i->ifa_addr->sa_family != family) continue;
    Address a;
    a.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&a.storage, i->ifa_addr, a.length);
    local = a;
  }
  freeifaddrs(list);
  if (!local) return socketError(kAsyncSocketErrorBadParam, "interface " + iface + " has no address of the target's family");
  if (bind(fd, reinterpret_cast<sockaddr*>(&local->storage), local->length) != 0) return errnoError(errno, "bind " + iface);
  return std::nullopt;
}

// Callbacks kept by the run loop hold only weak references, so dropping the last outside reference
// destroys the socket even while a connect or timer is pending. Blocks already handed to a queue
// hold strong ones and keep it alive until they have run.
class SocketImpl final : public AsyncSocket, public std::enable_shared_from_this<SocketImpl> {
 public:
  SocketImpl(std::weak_ptr<AsyncSocketDelegate> d, dispatch::Queue q) : delegate_(std::move(d)), queue_(std::move(q)) {}
  ~SocketImpl() override { release(); }

  void setDelegate(std::weak_ptr<AsyncSocketDelegate> d) override {
    std::lock_guard g(delegateMutex_);
    // Replacing one live delegate by another leaves the generation alone, so callbacks already
    // posted then go to the new one.
    if (d.expired()) ++generation_;  // detached: what is posted already is dropped
    delegate_ = std::move(d);
  }

  Status connect(const std::string& host, uint16_t port, const std::string& viaInterface, double timeout) override {
    if (host.empty()) return socketError(kAsyncSocketErrorBadParam, "no host");
    int expected = kDisconnected;
    // Claims the socket on the caller's thread, before the main loop hears of it: of two threads
    // connecting at once, one gets the error. Failures after this point are reported through the
    // delegate, not through the returned status.
    if (!publicState_.compare_exchange_strong(expected, kConnecting))
      return socketError(kAsyncSocketErrorBadParam, "the socket is connected already");
    run([self = shared_from_this(), host, port, viaInterface, timeout] { self->startConnect(host, port, viaInterface, timeout); });
    return Status::success();
  }

  void startTLS(TlsSettings settings) override {
    run([self = shared_from_this(), settings = std::move(settings)] {
      if (self->state_ == State::Disconnected) return;
      self->tlsSettings_ = settings;
      // The same marker goes into both queues as a barrier. With write A, startTLS, write B, A
      // leaves in the clear and B waits behind its marker until the handshake is done.
      self->reads_.push_back(ReadOp{true, false, {}, 0, 0, 0});
      self->writes_.push_back(WriteOp{true, {}, 0, 0, false});
      self->pump();
    });
  }

  void write(Data data, double timeout, long tag) override {
    run([self = shared_from_this(), data = std::move(data), timeout, tag]() mutable {
      // Operations on a disconnected socket are dropped without a callback. While it is still
      // resolving or connecting they are queued, and connected() starts them.
      if (self->state_ == State::Disconnected) return;
      self->writes_.push_back(WriteOp{false, std::move(data), timeout, tag, false});
      self->pump();
    });
  }

  void readToData(Data delimiter, double timeout, long tag, size_t maxLength) override {
    run([self = shared_from_this(), delimiter = std::move(delimiter), timeout, tag, maxLength]() mutable {
      if (self->state_ == State::Disconnected) return;
      // Searching for an empty delimiter would match at once and deliver nothing, so this becomes
      // a plain read of whatever arrives next.
      if (delimiter.empty()) {
        self->reads_.push_back(ReadOp{false, false, {}, 0, timeout, tag});
      } else {
        self->reads_.push_back(ReadOp{false, true, std::move(delimiter), maxLength ? maxLength : kDefaultMaxDelimitedRead, timeout, tag});
      }
      self->pump();
    });
  }

  void readData(double timeout, long tag) override {
    run([self = shared_from_this(), timeout, tag] {
      if (self->state_ == State::Disconnected) return;
      self->reads_.push_back(ReadOp{false, false, {}, 0, timeout, tag});
      self->pump();
    });
  }

  void disconnect() override {
    run([self = shared_from_this()] { self->closeWith(std::nullopt); });
  }

  bool isConnected() const override { return publicState_ == kConnected; }
  bool isDisconnected() const override { return publicState_ == kDisconnected; }

 private:
  enum { kDisconnected, kConnecting, kConnected };
  enum class State { Disconnected, Resolving, Connecting, Connected };

  // Filled by position in the calls above, so a new field or another order must be carried through
  // to each of them. maxLength counts the delimiter and is used by delimited reads only.
  struct ReadOp {
    bool tlsMarker;
    bool delimited;
    Data delimiter;
    size_t maxLength;
    double timeout;
    long tag;
  };
  struct WriteOp {
    bool tlsMarker;
    Data data;
    double timeout;
    long tag;
    // Set once the bytes are in out_. A write that the socket takes in several parts passes
    // through serveWrites() again and must not be copied or encrypted twice.
    bool staged;
  };

  // On the main thread the block runs before the public call returns, so a write may already have
  // been sent by then. Delegate callbacks still arrive later, since post() always queues them.
  static void run(std::function<void()> fn) {
    if (dispatch::Queue::main().isCurrent())
      fn();
    else
      runloop::RunLoop::main().performBlock(std::move(fn));
  }

  // The generation is noted when the event happens and compared when it is delivered, which is how
  // detaching drops callbacks under way. The delegate is called with the mutex released, so it may
  // call setDelegate() from inside a callback.
  void post(std::function<void(AsyncSocketDelegate&, AsyncSocket&)> fn) {
    uint64_t gen;
    {
      std::lock_guard g(delegateMutex_);
      gen = generation_;
    }
    queue_.async([self = shared_from_this(), gen, fn = std::move(fn)] {
      std::shared_ptr<AsyncSocketDelegate> d;
      {
        std::lock_guard g(self->delegateMutex_);
        if (gen != self->generation_) return;
        d = self->delegate_.lock();
      }
      if (d) fn(*d, *self);
    });
  }

  // ---- connecting ----

  void startConnect(const std::string& host, uint16_t port, const std::string& iface, double timeout) {
    state_ = State::Resolving;
    host_ = host;
    port_ = port;
    iface_ = iface;
    addresses_.clear();
    nextAddress_ = 0;
    lastError_.reset();
    // Each connect gets a number of its own, and release() moves it on. Timers and lookup answers
    // carry the number they started with and do nothing once it differs, so a late answer cannot
    // disturb a later connection.
    uint64_t attempt = ++attempt_;
    std::weak_ptr<SocketImpl> weak = shared_from_this();
    // One deadline covers the name lookup and all the addresses tried; it does not start afresh
    // for each address.
    if (timeout > 0)
      connectTimer_ = runloop::RunLoop::main().addTimer(clock::seconds(timeout), false, [weak, attempt](const runloop::Timer&) {
        auto self = weak.lock();
        if (!self || self->attempt_ != attempt || self->state_ == State::Connected) return;
        // The loop may come to this timer only after the kernel finished the connect (a process
        // held up past the deadline): such a connection is not timed out.
        if (self->connectFinished()) return self->connected();
        self->closeWith(socketError(kAsyncSocketErrorConnectTimeout, "connect timed out"));
      });
    if (auto numeric = numericAddress(host, port)) {
      addresses_.push_back(*numeric);
      connectNext();
      return;
    }
    // The name is looked up on a worker thread; the answer comes back to the main run loop.
    dispatch::Queue::global().async([weak, attempt, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* result = nullptr;
      int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
      std::vector<Address> found;
      for (addrinfo* a = rc == 0 ? result : nullptr; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        Address addr;
        addr.length = socklen_t(a->ai_addrlen);
        std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
        found.push_back(addr);
      }
      if (result) freeaddrinfo(result);
      std::string text = rc == 0 ? "no address" : gai_strerror(rc);
      runloop::RunLoop::main().performBlock([weak, attempt, found = std::move(found), text] {
        auto self = weak.lock();
        if (!self || self->attempt_ != attempt || self->state_ != State::Resolving) return;
        if (found.empty()) return self->closeWith(socketError(kAsyncSocketErrorHostNotFound, self->host_ + ": " + text));
        self->addresses_ = found;
        self->connectNext();
      });
    });
  }

  // Goes on from nextAddress_, which outlives the call: when the first of two addresses is refused
  // later, onEvents() calls this again and the second is tried. The last recorded failure is
  // reported when the list is used up.
  void connectNext() {
    state_ = State::Connecting;
    while (nextAddress_ < addresses_.size()) {
      const Address& a = addresses_[nextAddress_++];
      if (!iface_.empty()) {
        auto local = numericAddress(iface_, 0);
        if (local && local->family() != a.family()) continue;  // bound to an address: only its family
      }
      int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError_ = errnoError(errno, "socket");
        continue;
      }
      if (!iface_.empty())
        if (auto e = bindToInterface(fd, a.family(), iface_)) {
          ::close(fd);
          if (e->domain == kAsyncSocketErrorDomain) return closeWith(*e);  // no such interface: no use trying on
          lastError_ = e;
          continue;
        }
      // An immediate success takes the same path as EINPROGRESS: the socket is writable at once,
      // and onEvents() finishes the connect.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 || errno == EINPROGRESS) {
        fd_ = fd;
        std::weak_ptr<SocketImpl> weak = shared_from_this();
        // Must match what the source is registered with, because pump() calls setEvents() only
        // when its wish differs from events_.
        events_ = runloop::kFdWritable;
        source_ = runloop::RunLoop::main().addFdSource(fd, events_, [weak](unsigned ready) {
          if (auto self = weak.lock()) self->onEvents(ready);
        });
        return;
      }
      // Recorded before the close, which may overwrite errno.
      lastError_ = errnoError(errno, "connect");
      ::close(fd);
    }
    closeWith(lastError_ ? *lastError_ : socketError(kAsyncSocketErrorHostNotFound, "no address to connect to"));
  }

  void onEvents(unsigned ready) {
    // Keeps the object alive to the end of the call, whatever the steps below release.
    auto self = shared_from_this();
    if (state_ == State::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writability alone only says that the connect has ended; SO_ERROR says how, and reading it
      // clears it.
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        lastError_ = errnoError(err, "connect to " + host_);
        dropDescriptor();
        connectNext();
        return;
      }
      connected();
      return;
    }
    if (state_ != State::Connected) return;
    // Here and below, false means that the socket has been closed and its queues and buffers
    // cleared, so the caller must return without touching them.
    if (ready & runloop::kFdWritable) {
      if (!flush()) return;
    }
    if (ready & runloop::kFdReadable) {
      if (!receive()) return;
    }
    pump();
  }

  // Whether the connect under way has completed without an error, looked at without waiting.
  bool connectFinished() {
    if (state_ != State::Connecting || fd_ < 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }

  void connected() {
    state_ = State::Connected;
    publicState_ = kConnected;
    connectTimer_.invalidate();
    int one = 1;
    // Sends small writes at once instead of holding them back to be merged with later ones.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Posted before pump(), so that the connect is queued ahead of the results of operations that
    // were waiting for it.
    post([host = host_, port = port_](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidConnect(s, host, port); });
    pump();
  }

  // ---- the queues ----

  void pump() {
    if (state_ != State::Connected) return;
    auto self = shared_from_this();
    // TLS starts once everything queued before it is done.
    if (!ssl_ && !reads_.empty() && reads_.front().tlsMarker && !writes_.empty() && writes_.front().tlsMarker) {
      if (!beginHandshake()) return;
    }
    if (handshaking_) {
      if (!continueHandshake()) return;
    }
    if (!handshaking_) {
      if (!serveWrites()) return;
      if (!serveReads()) return;
    }
    if (state_ != State::Connected) return;
    unsigned want = 0;
    bool readPending = !reads_.empty() && !reads_.front().tlsMarker;
    // With no read waiting, readability is not asked for: incoming bytes stay in the kernel, whose
    // full buffer slows the peer down instead of in_ growing.
    if ((handshaking_ || readPending) && !eof_) want |= runloop::kFdReadable;
    if (outOffset_ < out_.size()) want |= runloop::kFdWritable;
    if (want != events_) {
      events_ = want;
      source_.setEvents(want);
    }
  }

  // One write at a time is moved to out_, so an empty out_ after flush() means that the kernel has
  // taken all of it. Its timeout runs from here, not from when it was queued.
  bool serveWrites() {
    while (!writes_.empty() && !writes_.front().tlsMarker) {
      WriteOp& w = writes_.front();
      if (!w.staged) {
        if (ssl_) {
          // An empty write skips SSL_write, which is not meant for zero bytes, and completes like
          // any other.
          if (!w.data.empty() && SSL_write(ssl_, w.data.data(), int(w.data.size())) <= 0)
            return closeWith(socketError(kAsyncSocketErrorTls, opensslErrors())), false;
          drainTls();
        } else {
          out_.insert(out_.end(), w.data.begin(), w.data.end());
        }
        w.staged = true;
        armTimer(writeTimer_, w.timeout, kAsyncSocketErrorWriteTimeout, "write timed out");
      }
      if (!flush()) return false;
      if (outOffset_ < out_.size()) return true;  // waits for the socket
      // Copied first, since pop_front() destroys the operation w refers to.
      long tag = w.tag;
      writes_.pop_front();
      writeTimer_.invalidate();
      post([tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWrite(s, tag); });
    }
    return true;
  }

  bool serveReads() {
    while (!reads_.empty() && !reads_.front().tlsMarker) {
      ReadOp& r = reads_.front();
      size_t take = 0;
      if (r.delimited) {
        // A delimiter may straddle two arrivals, so the search steps back by its length less one.
        // With 10 bytes searched and a delimiter of 4, it resumes at 7: bytes 7 to 9 may be its
        // beginning, while a match at 6 would have been found already.
        size_t from = scanned_ >= r.delimiter.size() ? scanned_ - r.delimiter.size() + 1 : 0;
        auto it = std::search(in_.begin() + long(std::min(from, in_.size())), in_.end(), r.delimiter.begin(), r.delimiter.end());
        if (it == in_.end()) {
          scanned_ = in_.size();
          if (in_.size() > r.maxLength) return closeWith(socketError(kAsyncSocketErrorReadMaxedOut, "read past its maximum length")), false;
          break;
        }
        take = size_t(it - in_.begin()) + r.delimiter.size();
        // The delimiter counts: with a maximum of 10 and a delimiter of 2, 8 bytes before it pass
        // and 9 fail.
        if (take > r.maxLength) return closeWith(socketError(kAsyncSocketErrorReadMaxedOut, "read past its maximum length")), false;
      } else {
        if (in_.empty()) break;
        take = in_.size();
      }
      Data data(in_.begin(), in_.begin() + long(take));
      in_.erase(in_.begin(), in_.begin() + long(take));
      // Positions in in_ have shifted, and the next read may look for another delimiter.
      scanned_ = 0;
      long tag = r.tag;
      reads_.pop_front();
      readTimer_.invalidate();
      readTimerArmed_ = false;
      post([data = std::move(data), tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidRead(s, data, tag); });
    }
    // After the peer's end, bytes still buffered wait for the reads that will take them.
    bool readPending = !reads_.empty() && !reads_.front().tlsMarker;
    if (eof_ && (readPending || in_.empty()))
      return closeWith(socketError(kAsyncSocketErrorClosed, "the peer closed the connection")), false;
    // Armed once for the read at the front. Without the flag each pump() would restart the timer,
    // and a peer sending a byte now and then could put off the timeout forever.
    if (readPending && !readTimerArmed_) {
      armTimer(readTimer_, reads_.front().timeout, kAsyncSocketErrorReadTimeout, "read timed out");
      readTimerArmed_ = true;
    }
    return true;
  }

  // A timeout of zero or less means none. The callback keeps only the pointer text, so it must be
  // a string literal or live as long.
  void armTimer(runloop::Timer& timer, double timeout, int code, const char* text) {
    timer.invalidate();
    if (timeout <= 0) return;
    std::weak_ptr<SocketImpl> weak = shared_from_this();
    uint64_t attempt = attempt_;
    timer = runloop::RunLoop::main().addTimer(clock::seconds(timeout), false, [weak, attempt, code, text](const runloop::Timer&) {
      auto self = weak.lock();
      if (self && self->attempt_ == attempt) self->closeWith(socketError(code, text));
    });
  }

  // Sends what is waiting; false when the socket failed (and was closed).
  bool flush() {
    while (outOffset_ < out_.size()) {
      // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error instead of a signal
      // that would end the process.
      ssize_t n = ::send(fd_, out_.data() + outOffset_, out_.size() - outOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outOffset_ += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return closeWith(errnoError(errno, "send")), false;
    }
    out_.clear();
    outOffset_ = 0;
    return true;
  }

  // Reads what the socket has (up to a bound per event); false when the socket failed.
  bool receive() {
    size_t got = 0;
    char buf[kReadChunk];
    while (got < kMaxReadPerEvent) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got += size_t(n);
        if (ssl_)
          BIO_write(SSL_get_rbio(ssl_), buf, int(n));
        else
          in_.insert(in_.end(), buf, buf + n);
        continue;
      }
      if (n == 0) {
        // Only noted here: bytes received before the end must still be decrypted and handed to
        // reads, so serveReads() decides when to close.
        eof_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return closeWith(errnoError(errno, "recv")), false;
    }
    // During the handshake the bytes stay in the input buffer for continueHandshake(), which
    // pump() calls next.
    if (ssl_ && !handshaking_) return decrypt();
    return true;
  }

  // ---- TLS ----

  bool beginHandshake() {
    std::string caFile = tlsSettings_.caFile ? *tlsSettings_.caFile : tls::defaultCaFile();
    SSL_CTX* ctx = contextFor(caFile);
    if (!ctx) return closeWith(socketError(kAsyncSocketErrorTls, "cannot load the trust anchors " + caFile)), false;
    ssl_ = SSL_new(ctx);
    if (!ssl_) return closeWith(socketError(kAsyncSocketErrorTls, opensslErrors())), false;
    // The SSL object owns both buffers from here, and SSL_free() frees them with it.
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
    std::string peer = tlsSettings_.peerName.empty() ? host_ : tlsSettings_.peerName;
    if (peer.size() > 2 && peer.front() == '[' && peer.back() == ']') peer = peer.substr(1, peer.size() - 2);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // A numeric peer is matched against the certificate's IP addresses and sent no server name,
    // since that extension carries only DNS names. Without either check any certificate with a
    // valid chain would pass, whoever it was issued to.
    if (numericAddress(peer, 0)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, peer.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, peer.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, peer.c_str(), 0);
    }
    // Bytes that arrived before the handshake started belong to it.
    if (!in_.empty()) {
      BIO_write(SSL_get_rbio(ssl_), in_.data(), int(in_.size()));
      in_.clear();
    }
    handshaking_ = true;
    return true;
  }

  bool continueHandshake() {
    // SSL_get_error() also looks at the thread's error queue, where an entry left by an earlier
    // call would turn a plain wait for data into a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    // Done before the result is looked at, because handshake messages, or the alert that explains
    // a failure to the peer, may be waiting to go out.
    drainTls();
    if (!flush()) return false;
    if (rc == 1) {
      handshaking_ = false;
      reads_.pop_front();
      writes_.pop_front();
      post([](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidSecure(s); });
      // Application data may have arrived together with the peer's last handshake message; no
      // further socket event would announce it.
      return decrypt();
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ && !eof_) return true;
    return closeWith(tlsFailure(err)), false;
  }

  Error tlsFailure(int sslError) {
    // Looked at first, since the error queue would only report a failed verification in general,
    // while this tells a wrong name from an untrusted chain.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      int code = verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH
                     ? kAsyncSocketErrorHostNameMismatch
                     : kAsyncSocketErrorCertificateUntrusted;
      return socketError(code, X509_verify_cert_error_string(verify));
    }
    if (eof_ && sslError != SSL_ERROR_SSL) return socketError(kAsyncSocketErrorTls, "the peer closed the connection during the TLS handshake");
    return socketError(kAsyncSocketErrorTls, opensslErrors());
  }

  // Takes the plaintext out of the TLS stream; false when it failed.
  bool decrypt() {
    char buf[kReadChunk];
    // Reads until OpenSSL wants more input: several records may be buffered, and no socket event
    // follows for bytes already taken from the kernel.
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_ZERO_RETURN) {
        eof_ = true;  // close_notify
        break;
      }
      return closeWith(socketError(kAsyncSocketErrorTls, opensslErrors())), false;
    }
    // Reading can itself produce records to send, such as the answer to a key update.
    drainTls();
    return flush();
  }

  void drainTls() {
    BIO* w = SSL_get_wbio(ssl_);
    char buf[kReadChunk];
    int n;
    while ((n = BIO_read(w, buf, sizeof buf)) > 0) out_.insert(out_.end(), buf, buf + n);
  }

  // ---- the end ----

  void dropDescriptor() {
    // Removed before the close: the system may give the same descriptor number to another file at
    // once, and the source would then watch that one.
    source_.remove();
    source_ = {};
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // An empty error stands for a close that was asked for, and only then is the TLS stream ended
  // with a close_notify. On a socket already disconnected the call does nothing.
  void closeWith(std::optional<Error> error) {
    if (state_ == State::Disconnected) return;
    auto self = shared_from_this();
    if (ssl_ && !handshaking_ && !error && fd_ >= 0) {
      SSL_shutdown(ssl_);  // close_notify, sent as far as the socket takes it now
      drainTls();
      flush();
    }
    // Released before the news is posted, so the delegate finds the socket disconnected and may
    // connect it again from the callback.
    release();
    post([error = std::move(error)](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidDisconnect(s, error); });
  }

  // Puts the socket back to where a new connect can start. The destructor calls it too, so nothing
  // here may use shared_from_this() or post to the delegate.
  void release() {
    ++attempt_;
    state_ = State::Disconnected;
    connectTimer_.invalidate();
    readTimer_.invalidate();
    writeTimer_.invalidate();
    readTimerArmed_ = false;
    dropDescriptor();
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    handshaking_ = false;
    eof_ = false;
    reads_.clear();
    writes_.clear();
    in_.clear();
    out_.clear();
    outOffset_ = 0;
    scanned_ = 0;
    events_ = 0;
    // Set last: from this moment connect() on another thread can claim the socket, and the old
    // connection must be gone by then.
    publicState_ = kDisconnected;
  }

  std::mutex delegateMutex_;
  std::weak_ptr<AsyncSocketDelegate> delegate_;
  uint64_t generation_ = 0;
  dispatch::Queue queue_;
  // The part of the state that other threads may read; state_ is finer and belongs to the main run
  // loop.
  std::atomic<int> publicState_{kDisconnected};

  // Main run loop only.
  State state_ = State::Disconnected;
  std::string host_, iface_;
  uint16_t port_ = 0;
  std::vector<Address> addresses_;
  size_t nextAddress_ = 0;
  std::optional<Error> lastError_;
  uint64_t attempt_ = 0;
  int fd_ = -1;
  unsigned events_ = 0;
  runloop::FdSource source_;
  runloop::Timer connectTimer_, readTimer_, writeTimer_;
  bool readTimerArmed_ = false;
  std::deque<ReadOp> reads_;
  std::deque<WriteOp> writes_;
  // Bytes ready for reads: plaintext once TLS is up, as encrypted input goes to OpenSSL's buffer
  // instead.
  Data in_;
  size_t scanned_ = 0;
  Data out_;
  // How much of out_ is sent. Moving this forward spares shifting the rest after each partial
  // send; flush() empties out_ when all is gone.
  size_t outOffset_ = 0;
  bool eof_ = false;
  TlsSettings tlsSettings_;
  SSL* ssl_ = nullptr;
  bool handshaking_ = false;
};

}  // namespace

// The socket starts disconnected and keeps only a weak reference to the delegate, so the caller
// must keep the delegate alive to hear from it.
std::shared_ptr<AsyncSocket> AsyncSocket::create(std::weak_ptr<AsyncSocketDelegate> delegate, dispatch::Queue delegateQueue) {
  return std::make_shared<SocketImpl>(std::move(delegate), std::move(delegateQueue));
}

}  // namespace platform::net
