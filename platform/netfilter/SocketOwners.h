// From a connection's first packet to the process that opened it: the kernel's socket table
// (sock_diag: the local TCP socket with that address pair, its inode and owner) and then the
// processes holding that socket (their descriptors under the procfs tree). A socket may be held by
// several processes (inherited across fork and exec, or passed on); every holder is found.
//
// Thread-safety: every member may be called from any thread (one lookup at a time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netfilter/Packet.h"

namespace platform::netfilter {

struct SocketInfo {
  uint64_t inode = 0;
  uid_t uid = 0;
};

class SocketOwners {
 public:
  explicit SocketOwners(std::string procRoot = "/proc");
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The local socket that sent packet (its source is ours, its destination the peer's).
  std::optional<SocketInfo> findSocket(const TcpPacket& packet);
  // The processes that hold the socket, in the order of their ids.
  std::vector<pid_t> holdersOf(const SocketInfo& socket);

 private:
  bool holds(pid_t pid, const std::string& link) const;
  std::string procRoot_;
  std::mutex mu_;
  int diag_ = -1;
};

}  // namespace platform::netfilter
