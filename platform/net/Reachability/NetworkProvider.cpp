/*
 * Keeps observers, reads the network over netlink and tells observers when a reading differs from
 * the last. The first observer makes observersChanged take a baseline dump and put the watch
 * socket on the run loop; when that socket becomes readable, onReadable drains it, dumps again and
 * compares. Dumps use a separate socket, one at a time under dumpMutex. watchMutex covers the
 * source and the last reading; dumpMutex or the observer mutex may be taken while it is held,
 * never the other way round. Observers are called with none of these locks held.
 */
#include "platform/net/Reachability/NetworkProvider.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs/Fd.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/Reachability/NetlinkParser.h"
#include "platform/runloop/RunLoop.h"

namespace platform::reachability {

// ---- observers ---------------------------------------------------------------------------------

NetworkProvider::ObserverToken NetworkProvider::addObserver(Observer observer) {
  bool first;
  ObserverToken token;
  {
    std::lock_guard lock(mutex_);
    first = observers_.empty();
    token = next_++;
    observers_.emplace(token, std::make_shared<Observer>(std::move(observer)));
  }
  // Called after the lock is released, since an override may call hasObservers, which takes the
  // same non-recursive mutex.
  if (first) observersChanged();
  return token;
}

void NetworkProvider::removeObserver(ObserverToken token) {
  bool last;
  {
    std::lock_guard lock(mutex_);
    if (!observers_.erase(token)) return;
    last = observers_.empty();
  }
  if (last) observersChanged();
}

bool NetworkProvider::hasObservers() {
  std::lock_guard lock(mutex_);
  return !observers_.empty();
}

void NetworkProvider::notifyObservers() {
  std::vector<std::shared_ptr<Observer>> calls;
  {
    std::lock_guard lock(mutex_);
    // The shared pointers keep an observer alive when it is removed during this round, so it may
    // still be called once after its removal.
    for (auto& [token, observer] : observers_) calls.push_back(observer);
  }
  for (auto& observer : calls) (*observer)();
}

// ---- the fake ----------------------------------------------------------------------------------

std::optional<NetworkState> FakeNetworkProvider::snapshot() {
  std::lock_guard lock(stateMutex_);
  return state_;
}

void FakeNetworkProvider::setState(std::optional<NetworkState> state) {
  {
    std::lock_guard lock(stateMutex_);
    if (state_ == state) return;
    state_ = std::move(state);
  }
  notifyObservers();
}

// ---- netlink -----------------------------------------------------------------------------------

struct NetlinkNetworkProvider::Impl {
  fs::UniqueFd dumpFd;
  fs::UniqueFd watchFd;
  runloop::RunLoop* loop = nullptr;

  std::mutex dumpMutex;
  uint32_t seq = 0;

  std::mutex watchMutex;
  runloop::FdSource source;
  std::optional<NetworkState> last;

  bool request(uint16_t type, uint32_t sequence);
  // Reads the answer to one dump request into state.
  netlink::DumpStatus receive(uint32_t sequence, NetworkState& state, bool& interrupted);
  std::optional<NetworkState> dump();
  void drainWatch();
};

namespace {

constexpr size_t kReceiveBuffer = 64 * 1024;
// Limits each wait for a datagram, not the whole dump, which can therefore take longer.
constexpr int kDumpTimeoutMs = 5000;

Result<fs::UniqueFd> openNetlink(uint32_t groups, bool nonBlocking) {
  fs::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!fd) return fs::posixError(errno, "socket", "netlink");
  sockaddr_nl address{};
  // nl_pid stays zero, so the kernel picks a port id for each socket and the two that create opens
  // do not collide.
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fs::posixError(errno, "bind", "netlink");
  }
  return fd;
}

}  // namespace

bool NetlinkNetworkProvider::Impl::request(uint16_t type, uint32_t sequence) {
  struct {
    nlmsghdr head;
    union {
      ifinfomsg link;
      ifaddrmsg addr;
      rtmsg route;
    };
  } message{};
  // The length follows the request type: a link request is 16 header bytes plus 16 of ifinfomsg,
  // 32 in all; an address request is 24. The zeroed body leaves the family unspecified, which asks
  // for every family.
  size_t body = type == RTM_GETLINK ? sizeof(ifinfomsg) : type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(rtmsg);
  message.head.nlmsg_len = uint32_t(NLMSG_LENGTH(body));
  message.head.nlmsg_type = type;
  message.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.head.nlmsg_seq = sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(dumpFd.get(), &message, message.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                         sizeof kernel);
    if (n == ssize_t(message.head.nlmsg_len)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

netlink::DumpStatus NetlinkNetworkProvider::Impl::receive(uint32_t sequence, NetworkState& state, bool& interrupted) {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    pollfd p{dumpFd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, kDumpTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return netlink::DumpStatus::Failed;
    sockaddr_nl from{};
    iovec io{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    ssize_t n = ::recvmsg(dumpFd.get(), &header, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return netlink::DumpStatus::Failed;
    }
    if (header.msg_flags & MSG_TRUNC) return netlink::DumpStatus::Failed;
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps
    auto status = netlink::parseDump(buffer.data(), size_t(n), sequence, state, interrupted);
    if (status != netlink::DumpStatus::More) return status;
  }
}

std::optional<NetworkState> NetlinkNetworkProvider::Impl::dump() {
  std::lock_guard lock(dumpMutex);
  // Each attempt starts from an empty state, since tables read before an interruption may not fit
  // those read after it. A fourth interruption ends with no result.
  for (int attempt = 0; attempt < 4; ++attempt) {
    NetworkState state;
    bool interrupted = false;
    bool retry = false;
    // Links come first because parseAddress needs their entries. Each request takes a new sequence
    // number, so parseDump skips messages left over from an abandoned dump.
    for (uint16_t type : {uint16_t(RTM_GETLINK), uint16_t(RTM_GETADDR), uint16_t(RTM_GETROUTE)}) {
      const uint32_t sequence = ++seq;
      if (!request(type, sequence)) return std::nullopt;
      auto status = receive(sequence, state, interrupted);
      if (status == netlink::DumpStatus::Failed) return std::nullopt;
      if (status == netlink::DumpStatus::Interrupted) {
        retry = true;
        break;
      }
    }
    if (!retry) {
      netlink::normalise(state);
      return state;
    }
  }
  return std::nullopt;
}

void NetlinkNetworkProvider::Impl::drainWatch() {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    ssize_t n = ::recv(watchFd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) continue;
    if (errno == EINTR || errno == ENOBUFS) continue;  // an overflow only means "changed": a dump follows
    return;
  }
}

Result<std::shared_ptr<NetlinkNetworkProvider>> NetlinkNetworkProvider::create(runloop::RunLoop* loop) {
  auto dumpFd = openNetlink(0, false);
  if (!dumpFd) return dumpFd.error();
  auto watchFd = openNetlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                 RTMGRP_IPV6_ROUTE,
                             true);
  if (!watchFd) return watchFd.error();
  auto impl = std::make_shared<Impl>();
  impl->dumpFd = std::move(dumpFd.value());
  impl->watchFd = std::move(watchFd.value());
  impl->loop = loop ? loop : &runloop::RunLoop::main();
  return std::make_shared<NetlinkNetworkProvider>(std::move(impl));
}

NetlinkNetworkProvider::NetlinkNetworkProvider(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetlinkNetworkProvider::~NetlinkNetworkProvider() {
  // The source is removed before impl_ is released, as it refers to the watch descriptor held
  // there.
  std::lock_guard lock(impl_->watchMutex);
  impl_->source.remove();
}

std::optional<NetworkState> NetlinkNetworkProvider::snapshot() { return impl_->dump(); }

void NetlinkNetworkProvider::observersChanged() {
  std::lock_guard lock(impl_->watchMutex);
  const bool watching = impl_->source.isValid();
  // Compares what is wanted with what is running, so late calls settle: if the only observer was
  // removed before its adder got here, both are false and nothing starts.
  if (hasObservers() == watching) return;
  if (watching) {
    impl_->source.remove();
    impl_->source = {};
    return;
  }
  // The socket has been subscribed since create, so messages from before the baseline are cleared
  // first.
  impl_->drainWatch();
  impl_->last = impl_->dump();
  // The callback holds a weak reference: a provider that goes away removes its source, and one
  // whose callback is running lives until the callback returns.
  std::weak_ptr<NetlinkNetworkProvider> weakSelf =
      std::static_pointer_cast<NetlinkNetworkProvider>(weak_from_this().lock());
  impl_->source = impl_->loop->addFdSource(impl_->watchFd.get(), [weakSelf] {
    if (auto self = weakSelf.lock()) self->onReadable();
  });
}

void NetlinkNetworkProvider::onReadable() {
  // Draining has to precede the dump. A change arriving in between leaves a message for the next
  // round; draining afterwards could discard the news of a change the dump missed.
  impl_->drainWatch();
  auto now = impl_->dump();
  {
    std::lock_guard lock(impl_->watchMutex);
    // The dump ran without watchMutex, so watching may have stopped meanwhile, and then nobody is
    // told. A failed dump counts as a reading too, and differs from a successful one.
    if (!impl_->source.isValid() || now == impl_->last) return;
    impl_->last = std::move(now);
  }
  notifyObservers();
}

// ---- the process's provider ------------------------------------------------------------------

namespace {

std::mutex& defaultMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<NetworkProvider>& installed() {
  // Allocated once and never deleted, so static destruction at exit leaves the provider in place.
  static auto* p = new std::shared_ptr<NetworkProvider>;
  return *p;
}

}  // namespace

std::shared_ptr<NetworkProvider> defaultProvider() {
  std::lock_guard lock(defaultMutex());
  auto& p = installed();
  if (!p) {
    auto made = NetlinkNetworkProvider::create();
    if (made) {
      p = made.value();
    } else {
      // This fallback stays installed, so netlink is not tried again until setDefaultProvider is
      // given null.
      p = std::make_shared<FakeNetworkProvider>(std::nullopt);  // the network cannot be read
    }
  }
  return p;
}

// Callers already holding the former provider keep it, and its observers are not carried over.
void setDefaultProvider(std::shared_ptr<NetworkProvider> provider) {
  std::lock_guard lock(defaultMutex());
  installed() = std::move(provider);
}

}  // namespace platform::reachability
