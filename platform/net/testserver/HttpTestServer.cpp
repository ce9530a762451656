#include "platform/net/testserver/HttpTestServer.h"
#include "aegiron_build_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef AEGIRON_TLS_TEST_CA_DIR
#error "link platform_net_testca"
#endif

namespace platform::net::testing {

std::string TestPki::file(std::string_view name) {
  return std::string(AEGIRON_TLS_TEST_CA_DIR) + "/" + std::string(name);
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

bool isTokenChar(char c) {
  return std::isalnum(uint8_t(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct BadRequest {};

}  // namespace

uint16_t unusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string HttpRequestRecord::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool HttpRequestRecord::hasHeader(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

struct HttpTestServer::Impl {
  Options options;
  Handler handler;
  int listenFd = -1;
  int stopFd = -1;
  uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::thread acceptThread;

  mutable std::mutex mutex;
  std::condition_variable gate;
  bool released = false;
  bool stopping = false;
  std::vector<HttpRequestRecord> records;
  size_t received = 0;
  int protocolErrors = 0;
  int tlsFailures = 0;
  int accepted = 0;
  int open = 0;
  int maxOpen = 0;
  struct Conn {
    int fd = -1;
    std::thread thread;
  };
  std::list<Conn> conns;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  void start() {
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
    bool v6 = options.address.find(':') != std::string::npos;
    listenFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) throw std::runtime_error("test server: socket");
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, options.address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, options.address.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listenFd, 128) != 0)
      throw std::runtime_error("test server: bind/listen");
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    stopFd = eventfd(0, EFD_CLOEXEC);
    if (options.tls) {
      ctx = SSL_CTX_new(TLS_server_method());
      std::string cert = options.certFile.empty() ? TestPki::serverCert() : options.certFile;
      std::string key = options.keyFile.empty() ? TestPki::serverKey() : options.keyFile;
      if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test server: cannot load " + cert);
    }
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard g(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      int id = ++accepted;
      maxOpen = std::max(maxOpen, ++open);
      conns.push_back(Conn{fd, {}});
      auto it = std::prev(conns.end());
      it->thread = std::thread([this, fd, id] { serve(fd, id); });
    }
  }

  struct Connection {
    int fd;
    SSL* ssl = nullptr;
    std::string buffer;
    bool closed = false;

    // Reads more bytes into buffer; false at end of file or on an error.
    bool fill() {
      char chunk[16384];
      ssize_t n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, size_t(n));
      return true;
    }

    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ssl ? SSL_write(ssl, bytes.data(), int(bytes.size())) : send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
      }
      return true;
    }

    // A CRLF-terminated line at the start of buffer (without the CRLF), reading more as needed.
    std::string line(size_t limit) {
      for (;;) {
        auto pos = buffer.find("\r\n");
        if (pos != std::string::npos) {
          std::string l = buffer.substr(0, pos);
          if (l.find('\n') != std::string::npos || l.find('\r') != std::string::npos) throw BadRequest{};
          buffer.erase(0, pos + 2);
          return l;
        }
        if (buffer.find('\n') != std::string::npos || buffer.size() > limit) throw BadRequest{};
        if (!fill()) throw BadRequest{};
      }
    }

    std::string take(size_t n) {
      while (buffer.size() < n)
        if (!fill()) throw BadRequest{};
      std::string out = buffer.substr(0, n);
      buffer.erase(0, n);
      return out;
    }
  };

  // Reads one request; false at a clean end of file before it.
  static bool readRequest(Connection& c, HttpRequestRecord& r) {
    if (c.buffer.empty() && !c.fill()) return false;
    std::string requestLine = c.line(8192);
    auto sp1 = requestLine.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || requestLine.find(' ', sp2 + 1) != std::string::npos) throw BadRequest{};
    r.method = requestLine.substr(0, sp1);
    r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = requestLine.substr(sp2 + 1);
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), isTokenChar)) throw BadRequest{};
    if (r.target.empty() || (r.target[0] != '/' && r.target != "*")) throw BadRequest{};
    if (version != "HTTP/1.1") throw BadRequest{};
    size_t total = 0;
    for (;;) {
      std::string l = c.line(65536);
      if (l.empty()) break;
      total += l.size();
      if (total > 65536 || r.headers.size() > 100) throw BadRequest{};
      auto colon = l.find(':');
      if (colon == std::string::npos || colon == 0) throw BadRequest{};
      std::string name = l.substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), isTokenChar)) throw BadRequest{};  // also no obs-fold
      std::string value = l.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    int hosts = 0;
    std::string contentLength;
    bool chunked = false;
    for (auto& [k, v] : r.headers) {
      if (iequals(k, "Host")) ++hosts;
      if (iequals(k, "Content-Length")) {
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char ch) { return std::isdigit(uint8_t(ch)); }) ||
            v.size() > 12 || (!contentLength.empty() && contentLength != v))
          throw BadRequest{};
        contentLength = v;
      }
      if (iequals(k, "Transfer-Encoding")) {
        if (!iequals(v, "chunked")) throw BadRequest{};
        chunked = true;
      }
    }
    if (hosts != 1 || (chunked && !contentLength.empty())) throw BadRequest{};
    if (chunked) {
      for (;;) {
        std::string sizeLine = c.line(1024);
        auto semi = sizeLine.find(';');
        std::string hex = sizeLine.substr(0, semi);
        if (hex.empty() || hex.size() > 8 || !std::all_of(hex.begin(), hex.end(), [](char ch) { return std::isxdigit(uint8_t(ch)); }))
          throw BadRequest{};
        size_t n = std::stoul(hex, nullptr, 16);
        if (n == 0) break;
        r.body += c.take(n);
        if (c.take(2) != "\r\n") throw BadRequest{};
      }
      while (!c.line(8192).empty()) {
      }  // trailers
    } else if (!contentLength.empty()) {
      r.body = c.take(std::stoul(contentLength));
    }
    return true;
  }

  void serve(int fd, int id);

  void stop() {
    std::list<Conn> toJoin;
    {
      std::lock_guard g(mutex);
      if (stopping) return;
      stopping = true;
      gate.notify_all();
    }
    uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) < 0) {
    }
    if (acceptThread.joinable()) acceptThread.join();
    {
      std::lock_guard g(mutex);
      for (auto& conn : conns)
        if (conn.fd >= 0) shutdown(conn.fd, SHUT_RDWR);
      toJoin.splice(toJoin.end(), conns);
    }
    for (auto& conn : toJoin) conn.thread.join();
    ::close(listenFd);
    ::close(stopFd);
  }
};

struct HttpTestServer::Exchange::Impl {
  HttpTestServer::Impl* server;
  HttpTestServer::Impl::Connection* conn;
};

void HttpTestServer::Impl::serve(int fd, int id) {
  Connection c;
  c.fd = fd;
  bool ok = true;
  if (ctx) {
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      std::lock_guard g(mutex);
      ++tlsFailures;
      ok = false;
    }
  }
  for (int index = 0; ok; ++index) {
    HttpRequestRecord r;
    r.connection = id;
    r.indexOnConnection = index;
    try {
      if (!readRequest(c, r)) break;
    } catch (BadRequest&) {
      bool quiet;
      {
        std::lock_guard g(mutex);
        quiet = stopping;
        if (!quiet) ++protocolErrors;
      }
      if (!quiet) c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    {
      std::lock_guard g(mutex);
      ++received;
      if (options.keepRequests) records.push_back(r);
    }
    Exchange::Impl ex{this, &c};
    Exchange exchange(&ex);
    handler(r, exchange);
    if (c.closed || iequals(r.header("Connection"), "close")) break;
  }
  if (c.ssl) {
    if (ok) SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  std::lock_guard g(mutex);
  --open;
  for (auto& conn : conns)
    if (conn.fd == fd) conn.fd = -1;
  ::close(fd);
}


bool HttpTestServer::Exchange::send(std::string_view bytes) { return impl_->conn->write(bytes); }

bool HttpTestServer::Exchange::respond(int status, std::string_view body,
                                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
  bool hasLength = false;
  for (auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    if (iequals(k, "Content-Length")) hasLength = true;
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return send(out);
}

void HttpTestServer::Exchange::close(bool now) {
  impl_->conn->closed = true;
  if (now) shutdown(impl_->conn->fd, SHUT_RDWR);
}

bool HttpTestServer::Exchange::waitForRelease() {
  std::unique_lock l(impl_->server->mutex);
  impl_->server->gate.wait(l, [&] { return impl_->server->released || impl_->server->stopping; });
  return !impl_->server->stopping;
}

HttpTestServer::HttpTestServer(Options options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->start();
}

HttpTestServer::~HttpTestServer() { stop(); }

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  std::string h = host.empty() ? impl_->options.address : std::string(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(impl_->options.tls ? "https" : "http") + "://" + h + ":" + std::to_string(impl_->port) +
         std::string(path);
}

std::vector<HttpRequestRecord> HttpTestServer::requests() const {
  std::lock_guard g(impl_->mutex);
  return impl_->records;
}

size_t HttpTestServer::requestCount() const {
  std::lock_guard g(impl_->mutex);
  return impl_->received;
}

int HttpTestServer::protocolErrors() const {
  std::lock_guard g(impl_->mutex);
  return impl_->protocolErrors;
}

int HttpTestServer::tlsFailures() const {
  std::lock_guard g(impl_->mutex);
  return impl_->tlsFailures;
}

int HttpTestServer::connectionsAccepted() const {
  std::lock_guard g(impl_->mutex);
  return impl_->accepted;
}

int HttpTestServer::openConnections() const {
  std::lock_guard g(impl_->mutex);
  return impl_->open;
}

int HttpTestServer::maxOpenConnections() const {
  std::lock_guard g(impl_->mutex);
  return impl_->maxOpen;
}

void HttpTestServer::release() {
  std::lock_guard g(impl_->mutex);
  impl_->released = true;
  impl_->gate.notify_all();
}

void HttpTestServer::stop() { impl_->stop(); }

}  // namespace platform::net::testing
