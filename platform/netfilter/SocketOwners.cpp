/*
 * Turns a parsed TCP packet into the local socket that sent it, then into the processes holding
 * that socket. findSocket asks the kernel over one netlink socket that is opened on first use and
 * kept. holdersOf takes the inode from that answer and returns a walk that compares descriptor
 * links under the procfs root, recent holders first. The mutex guards both the netlink exchange
 * and the recent list, but is not held while descriptors are read.
 */
#include "platform/netfilter/SocketOwners.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::netfilter {

namespace {

constexpr size_t kRecent = 16;

std::vector<pid_t> allPids(const std::string& root) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    // Only wholly numeric names pass: "1234" is taken, while "self" stops the parse at its first
    // letter and is skipped.
    long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) out.push_back(pid_t(v));
  }
  ::closedir(d);
  return out;
}

}  // namespace

SocketOwners::SocketOwners(std::string procRoot) : procRoot_(std::move(procRoot)) {}

SocketOwners::~SocketOwners() {
  if (diag_ >= 0) ::close(diag_);
}

std::optional<SocketInfo> SocketOwners::findSocket(const TcpPacket& packet, bool mayWait) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (mayWait)
    lock.lock();
  else if (!lock.try_lock())
    return std::nullopt;  // another lookup is under way
  if (diag_ < 0) {
    diag_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag_ < 0) return std::nullopt;
    // Each blocking receive ends after 200 ms, so a missing answer cannot hold the mutex forever.
    timeval tv{0, 200000};
    ::setsockopt(diag_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  static uint32_t sequence = 0;
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = ++sequence;
  msg.req.sdiag_family = uint8_t(packet.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // All TCP states are asked for, because a socket sending its first packet is not yet
  // established.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(packet.sourcePort);
  msg.req.id.idiag_dport = htons(packet.destinationPort);
  // For IPv4 only the first 4 bytes are filled; the rest stay zero from the initialiser.
  size_t addrLen = packet.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, packet.source.data(), addrLen);
  std::memcpy(msg.req.id.idiag_dst, packet.destination.data(), addrLen);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(diag_, buf, sizeof buf, mayWait ? 0 : MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != msg.nh.nlmsg_seq) continue;  // a late answer to an earlier question
      // An error is also how the kernel says that no socket matches.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The low word comes first: words 5 and 1 give 0x100000005.
      uint64_t cookie = uint64_t(m->id.idiag_cookie[0]) | uint64_t(m->id.idiag_cookie[1]) << 32;
      return SocketInfo{m->idiag_inode, m->idiag_uid, cookie};
    }
  }
}

uint64_t SocketOwners::descriptorReads() const { return descriptorReads_.load(); }

bool SocketOwners::holds(pid_t pid, const std::string& link) const {
  // Counted before the folder is opened, so a process that has ended or cannot be read counts too.
  ++descriptorReads_;
  std::string dir = procRoot_ + "/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlinkat adds no terminator, so length and bytes are compared: inode 12345 must read as
    // the 14 bytes "socket:[12345]".
    if (size_t(n) == link.size() && std::memcmp(target, link.data(), link.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Moves pid to the front without duplicates; a seventeenth entry pushes out the one that held a
// socket longest ago.
void SocketOwners::remember(pid_t pid) {
  std::lock_guard lock(mu_);
  recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
  recent_.push_front(pid);
  if (recent_.size() > kRecent) recent_.pop_back();
}

SocketOwners::Walk SocketOwners::holdersOf(const SocketInfo& socket, pid_t first) {
  struct State {
    std::string link;
    std::vector<pid_t> order;
    size_t next = 0;
    bool listed = false;
  };
  // Shared, so copies of the walk advance one common position. The walk also keeps a pointer to
  // this object and must not outlive it.
  auto state = std::make_shared<State>();
  if (socket.inode == 0) return [] { return std::optional<pid_t>(); };
  state->link = "socket:[" + std::to_string(socket.inode) + "]";
  {
    std::lock_guard lock(mu_);
    // With first 7 and recent 9, 7, 3 the order is 7, 9, 3.
    if (first > 0) state->order.push_back(first);
    for (pid_t pid : recent_)
      if (pid != first) state->order.push_back(pid);
  }
  return [this, state]() -> std::optional<pid_t> {
    for (;;) {
      if (state->next == state->order.size()) {
        if (state->listed) return std::nullopt;
        // The recent ones are looked at: now every other process, in the order of their ids.
        state->listed = true;
        std::vector<pid_t> recent = state->order;
        auto pids = allPids(procRoot_);
        std::sort(pids.begin(), pids.end());
        for (pid_t pid : pids)
          if (std::find(recent.begin(), recent.end(), pid) == recent.end()) state->order.push_back(pid);
        continue;
      }
      // The position moves on before the check, so the next call resumes after the holder returned
      // here.
      pid_t pid = state->order[state->next++];
      if (holds(pid, state->link)) {
        remember(pid);
        return pid;
      }
    }
  };
}

}  // namespace platform::netfilter
