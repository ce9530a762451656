// A lean HTTPS server on a loopback port for the benchmarks: HTTP/1.1 with keep-alive, one thread
// per connection on blocking sockets (so a connection's answer costs one read and one write of
// the TLS layer, and five connections answer in parallel), and a handler that turns a request's
// body into the answer's body. It is what both sides of a benchmark talk to in the same run, so
// it stays out of the way: no records, no strict parsing beyond the framing (Content-Length or
// no body; anything else closes the connection).
//
// Thread-safety: the handler runs on the connections' threads, possibly several at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace bench {

class LoopbackServer {
 public:
  // The answer's status and body for a request's target and body.
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Answer(std::string_view target, std::string_view body)>;

  // Listens on 127.0.0.1, over TLS with the given certificate chain and key. Throws
  // std::runtime_error when it cannot.
  LoopbackServer(const std::string& certFile, const std::string& keyFile, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/") const;
  int connectionsAccepted() const { return accepted_.load(); }
  uint64_t requestsAnswered() const { return answered_.load(); }
  // CPU seconds the connections' threads spent so far (each thread's share counted up to its last
  // answer), so that a benchmark in the same process can tell its client's CPU from the server's.
  double cpuSeconds() const { return double(cpuNanos_.load()) * 1e-9; }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mutex_;
  struct Connection {
    int fd;
    std::thread thread;
  };
  std::list<Connection> connections_;
  bool stopping_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> cpuNanos_{0};
};

}  // namespace bench
