// A small HTTP/1.1 server for tests and benchmarks, plain or over TLS, on a loopback port of its
// own. It is written apart from the clients it tests and is strict where they could go wrong: a
// request line, header line or body framing that HTTP/1.1 does not allow (bare LF, a space before
// the colon, a missing or repeated Host, a Content-Length that is not a number or disagrees with a
// second one, both Content-Length and chunked, bytes after a request that are no request) is
// answered with 400, closes the connection and is counted in protocolErrors().
//
// Each connection has its own thread. For each request the handler runs on that thread with an
// Exchange, through which it answers (respond(), or raw bytes with send()), holds the answer back
// until the test calls release() (or the server stops), or closes the connection. When the handler
// returns, the connection reads the next request (keep-alive) unless the client asked for close
// or the handler closed it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net::testing {

// The files of the test PKI made at build time.
struct TestPki {
  static std::string file(std::string_view name);  // in the PKI folder
  static std::string caCert() { return file("ca.pem"); }
  static std::string serverCert() { return file("server.pem"); }  // localhost, 127.0.0.1, ::1
  static std::string serverKey() { return file("server.key"); }
  static std::string wrongHostCert() { return file("wronghost.pem"); }  // wrong-host.invalid
  static std::string wrongHostKey() { return file("wronghost.key"); }
  static std::string untrustedCaCert() { return file("untrusted-ca.pem"); }
  static std::string untrustedServerCert() { return file("untrusted-server.pem"); }
  static std::string untrustedServerKey() { return file("untrusted-server.key"); }
};

struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;      // decoded when the request was chunked
  int connection = 0;    // 1 for the first connection accepted, 2 for the next ...
  int indexOnConnection = 0;  // 0 for the first request on its connection
  // The value of the first header of that name (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// A loopback port on which nothing listens (for refused connections).
uint16_t unusedLoopbackPort();

class HttpTestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // or "::1"
    bool tls = false;
    std::string certFile;  // default: the test PKI's server certificate
    std::string keyFile;
    // Whether requests() keeps every request (a long benchmark turns it off: its records would
    // cost the server more than the requests); requestCount() counts them either way.
    bool keepRequests = true;
    // TLS (when tls is true) with the given certificate, or the test PKI's localhost one.
    static Options secure(bool tls = true, std::string cert = {}, std::string key = {}) {
      Options o;
      o.tls = tls;
      o.certFile = std::move(cert);
      o.keyFile = std::move(key);
      return o;
    }
  };

  class Exchange {
   public:
    // Writes raw bytes to the client; false when the connection is gone.
    bool send(std::string_view bytes);
    // A complete response with a Content-Length (reason "OK" style texts are filled in).
    bool respond(int status, std::string_view body = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Closes the connection once the handler returns (or at once with now = true).
    void close(bool now = false);
    // Blocks until the test calls release() or the server stops; false when it stopped.
    bool waitForRelease();

    struct Impl;
    explicit Exchange(Impl* impl) : impl_(impl) {}

   private:
    Impl* impl_;
  };

  using Handler = std::function<void(const HttpRequestRecord&, Exchange&)>;

  HttpTestServer(Options options, Handler handler);
  explicit HttpTestServer(Handler handler) : HttpTestServer(Options{}, std::move(handler)) {}
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port><path>" ("https" with TLS; host defaults to the bound address).
  std::string url(std::string_view path = "/", std::string_view host = {}) const;

  std::vector<HttpRequestRecord> requests() const;
  size_t requestCount() const;
  int protocolErrors() const;
  int tlsFailures() const;  // handshakes that failed (the client refused the certificate, ...)
  int connectionsAccepted() const;
  int openConnections() const;
  int maxOpenConnections() const;
  // Lets every handler waiting in waitForRelease() go on, and those that wait later too.
  void release();
  // Stops accepting, closes every connection and joins the threads (the destructor does too).
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::net::testing
