#include "bench/common/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace bench {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Different lengths never match, which also keeps the index within both views.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile, Handler handler)
    : handler_(std::move(handler)) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the benchmark
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A constructor that throws gets no destructor call, so each failure path releases what was
    // made so far.
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("loopback server: cannot load " + certFile);
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("loopback server: cannot listen");
  }
  // The address was bound with port 0, so the kernel chose a free port, and getsockname wrote it
  // back here.
  port_ = ntohs(address.sin_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because the thread uses the listening socket, the stop descriptor and the TLS
  // context at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  uint64_t one = 1;
  ssize_t n = write(stopFd_, &one, sizeof one);
  (void)n;
  // Once the accepting thread has ended, no connection can be added, so the list taken below is
  // complete.
  acceptThread_.join();
  std::list<Connection> connections;
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
    for (auto& c : connections_)
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);  // wakes its thread out of its read
    connections.swap(connections_);
  }
  // Joined without the lock: each thread takes the mutex at its end to close its socket, and would
  // otherwise wait forever.
  for (auto& c : connections) c.thread.join();
  close(listenFd_);
  close(stopFd_);
  SSL_CTX_free(ctx_);
}

std::string LoopbackServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // The stop descriptor is looked at first, so a pending client does not delay the end.
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the thread is stored in its entry, so a connection that ends at once still finds
    // its entry complete. The entry stays in the list after that, with fd -1, because its thread
    // must be joined.
    std::lock_guard g(mutex_);
    ++accepted_;
    connections_.push_back(Connection{fd, {}});
    connections_.back().thread = std::thread([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  std::string buffer;
  char chunk[32768];
  auto fill = [&] {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
    return true;
  };
  uint64_t cpuSeen = 0;
  // Adds only the CPU time since the previous call. The thread's clock starts near zero, so the
  // first call includes the TLS handshake.
  auto countCpu = [&] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    uint64_t now = uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
    cpuNanos_ += now - cpuSeen;
    cpuSeen = now;
  };
  bool open = SSL_accept(ssl) == 1;
  while (open) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) {
        open = false;
        break;
      }
    if (!open) break;
    std::string_view head(buffer.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) break;
    // Copied, because reading the body can reallocate buffer and leave the views into the head
    // dangling. In "POST /a HTTP/1.1" the spaces are at 4 and 7, giving 2 characters from 5.
    std::string target(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t bodyLength = 0;
    bool closeAfter = false, framed = true;
    // at stands on the line break before a header line, so the line starts at at + 2. The last
    // line has no break after it and runs to the end of the head.
    for (size_t at = lineEnd; at != std::string_view::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      at = next;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
      if (equalsIgnoringCase(name, "Content-Length")) {
        auto r = std::from_chars(value.data(), value.data() + value.size(), bodyLength);
        // The whole value must be a number that fits: "12x", an empty value and an overflow are
        // all refused.
        if (r.ec != std::errc() || r.ptr != value.data() + value.size()) framed = false;
      } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        framed = false;  // not needed by the benchmarks' clients
      } else if (equalsIgnoringCase(name, "Connection") && equalsIgnoringCase(value, "close")) {
        closeAfter = true;
      }
    }
    // Without a known body length the start of the next request cannot be found, so the connection
    // ends unanswered.
    if (!framed) break;
    // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes and a body of 20 make 124, with
    // the body at 104.
    size_t total = headEnd + 4 + bodyLength;
    while (buffer.size() < total)
      if (!fill()) {
        open = false;
        break;
      }
    if (!open) break;
    // The body is a view into buffer, valid only during this call; the erase below ends it.
    Answer answer = handler_(target, std::string_view(buffer.data() + headEnd + 4, bodyLength));
    // Bytes past total belong to the client's next request and stay for the next round.
    buffer.erase(0, total);
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(answer.body.size()) + "\r\n\r\n";
    response += answer.body;
    if (SSL_write(ssl, response.data(), int(response.size())) != int(response.size())) break;
    ++answered_;
    countCpu();
    if (closeAfter) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  std::lock_guard g(mutex_);
  // Closed under the lock, so that the destructor never shuts down a number used again meanwhile.
  for (auto& c : connections_)
    if (c.fd == fd) c.fd = -1;
  close(fd);
}

}  // namespace bench
