// Loopback servers and connects for tests of the packet path (inside a private network).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace netfilter_testing {

// A listening TCP (or bound UDP) socket on address, port chosen by the kernel.
struct Server {
  int fd = -1;
  uint16_t port = 0;
  Server(const std::string& address, int type = SOCK_STREAM) {
    // Non-blocking: drain() takes what is pending and returns (tests accept only connections they
    // made, which are pending by then).
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (type == SOCK_STREAM) ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Server() {
    if (fd >= 0) ::close(fd);
  }
  // Accepts what is pending and closes it.
  void drain() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      ::close(c);
    }
  }
};

struct ConnectResult {
  int error = 0;  // 0 when connected, else the errno (ETIMEDOUT when the deadline passed)
  // Segments the kernel sent again (the first SYN's retransmissions, while no answer came): 0 when
  // the first SYN was answered, -1 when the socket would not say.
  int retransmits = -1;
  int fd = -1;    // the connected socket (the caller closes it)
};

// The end of a non-blocking connect that started with rc (and errno): its result.
inline ConnectResult finishConnect(int fd, int rc, std::chrono::milliseconds deadline) {
  ConnectResult r;
  if (rc < 0 && errno != EINPROGRESS) {
    r.error = errno;
  } else if (rc < 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, int(deadline.count())) <= 0) {
      r.error = ETIMEDOUT;
    } else {
      socklen_t len = sizeof r.error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &r.error, &len);
    }
  }
  tcp_info info{};
  socklen_t infoLength = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) r.retransmits = int(info.tcpi_total_retrans);
  if (r.error == 0) {
    r.fd = fd;
  } else {
    ::close(fd);
  }
  return r;
}

inline sockaddr_in ipv4Address(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

inline ConnectResult connectTo(const std::string& address, uint16_t port,
                               std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = ipv4Address(address, port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return finishConnect(fd, rc < 0 ? -1 : 0, deadline);
}

// A connect whose first packet carries bytes of data (Fast Open without a cookie, as
// TCP_FASTOPEN_NO_COOKIE sends it); the result as connectTo's.
inline ConnectResult fastOpenTo(const std::string& address, uint16_t port, size_t bytes,
                                std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_NO_COOKIE, &on, sizeof on);
  sockaddr_in a = ipv4Address(address, port);
  std::string data(bytes, 'f');
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_FASTOPEN | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                       sizeof a);
  // Sent or not yet, the connect ends as any other.
  if (n >= 0) errno = EINPROGRESS;
  return finishConnect(fd, -1, deadline);
}

// Sends one bare first packet (SYN) of the connection source:sourcePort -> destination:port through a
// raw socket, as a connect's retransmission would send it again; true when it was sent. Needs root.
inline bool sendSyn(const std::string& source, uint16_t sourcePort, const std::string& destination, uint16_t port,
                    uint32_t sequence = 0x01020304) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  in_addr from{}, to{};
  inet_pton(AF_INET, source.c_str(), &from);
  inet_pton(AF_INET, destination.c_str(), &to);
  tcphdr tcp{};
  tcp.source = htons(sourcePort);
  tcp.dest = htons(port);
  tcp.seq = htonl(sequence);
  tcp.doff = sizeof(tcphdr) / 4;
  tcp.syn = 1;
  tcp.window = htons(64240);
  // The checksum over the pseudo header and the segment.
  uint8_t pseudo[12 + sizeof(tcphdr)] = {};
  std::memcpy(pseudo, &from, 4);
  std::memcpy(pseudo + 4, &to, 4);
  pseudo[9] = IPPROTO_TCP;
  pseudo[11] = sizeof(tcphdr);
  std::memcpy(pseudo + 12, &tcp, sizeof tcp);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof pseudo; i += 2) sum += uint32_t(pseudo[i] << 8 | pseudo[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  tcp.check = htons(uint16_t(~sum));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = to;
  bool sent = ::sendto(fd, &tcp, sizeof tcp, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(sizeof tcp);
  ::close(fd);
  return sent;
}

}  // namespace netfilter_testing
