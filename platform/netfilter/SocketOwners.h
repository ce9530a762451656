// From a connection's first packet to the process that opened it: the kernel's socket table
// (sock_diag: the local TCP socket with that address pair, its inode and owner) and then the
// processes holding that socket (their descriptors under the procfs tree). A socket may be held by
// several processes (inherited across fork and exec, or passed on); the walk over its holders
// looks first at the processes that held a socket lately (a connecting program usually connects
// again), then at every other, so a caller that needs only some of them stops early.
//
// Thread-safety: every member may be called from any thread (one lookup at a time).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netfilter/Packet.h"

namespace platform::netfilter {

struct SocketInfo {
  uint64_t inode = 0;
  uid_t uid = 0;
  uint64_t cookie = 0;  // the kernel's id of the socket, never reused
};

class SocketOwners {
 public:
  explicit SocketOwners(std::string procRoot = "/proc");
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The local socket that sent packet (its source is ours, its destination the peer's). The kernel
  // answers while it is asked; without mayWait an answer that is not there at once (it never is
  // late), or another lookup under way, gives none, so that a thread that must not wait never does.
  std::optional<SocketInfo> findSocket(const TcpPacket& packet, bool mayWait = true);
  // The processes that hold the socket, one at each call of the walk, then none.
  // first, when given, is looked at before any other (the process known to have connected it).
  using Walk = std::function<std::optional<pid_t>()>;
  Walk holdersOf(const SocketInfo& socket, pid_t first = 0);
  // How many processes' descriptors were read, since the start.
  uint64_t descriptorReads() const;

 private:
  bool holds(pid_t pid, const std::string& link) const;
  void remember(pid_t pid);
  std::string procRoot_;
  std::mutex mu_;
  int diag_ = -1;
  std::deque<pid_t> recent_;
  mutable std::atomic<uint64_t> descriptorReads_{0};
};

}  // namespace platform::netfilter
