/*
 * Sends one HTTP/1.0 request over a new TCP connection and collects the answer until the peer
 * closes it. One deadline, fixed on entry, covers the waits for sending and for receiving, so a
 * peer that trickles bytes does not renew the time. A failure on the way returns a default
 * response, whose status is 0.
 */
#include "peers/backend/testing/ControlClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/FileSystem.h"

namespace backend {

// The time left is worked out again on each turn, so a signal that interrupts poll does not
// lengthen the wait. A deadline already past gives a timeout of 0, which still tests the
// descriptor once. An error or hang-up also counts as ready; the send or recv that follows reports
// it.
bool waitForDescriptor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

ControlResponse controlRequest(const std::string& address, const std::string& method, const std::string& path,
                               const std::string& body, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return {};
  platform::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};

  std::string out = method + " " + path + " HTTP/1.0\r\nHost: " + address +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  for (size_t sent = 0; sent < out.size();) {
    if (!waitForDescriptor(fd.get(), POLLOUT, deadline)) return {};
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would by
    // default end the process.
    ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    sent += static_cast<size_t>(n);
  }
  std::string in;
  for (;;) {
    if (!waitForDescriptor(fd.get(), POLLIN, deadline)) return {};
    char chunk[8192];
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    // The peer's close marks the end of the answer; no Content-Length is read.
    if (n == 0) break;
    in.append(chunk, static_cast<size_t>(n));
  }
  // "HTTP/1.0 200 OK\r\n...\r\n\r\n<body>"
  auto space = in.find(' ');
  auto end = in.find("\r\n\r\n");
  if (space == std::string::npos || end == std::string::npos) return {};
  // In "HTTP/1.0 200 OK" the space is at 8, so atoi starts at 9 and stops after 200.
  return {std::atoi(in.c_str() + space + 1), in.substr(end + 4)};
}

}  // namespace backend
