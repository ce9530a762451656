// An asynchronous TCP socket with TLS, on the main run loop.
//
// connect() resolves the host off the main thread (numeric addresses need no lookup), tries its
// addresses in order within the time-out and, when an interface is given, binds to it: an
// address ("127.0.0.1", "::1") is bound as it is; an interface name ("lo", "eth0") is bound with
// SO_BINDTODEVICE when the process may (CAP_NET_RAW), else to that interface's address of the
// target's family. startTLS() secures the connection once the reads and writes queued before it
// are done: the peer name is sent as SNI and the server's chain and name (host name or IP address)
// are verified against TlsSettings::caFile (tls::defaultCaFile() unless set; empty: the system's
// store); a failure disconnects with a certificate error.
//
// Reads and writes are queued and served in order, each with an optional time-out (0 or less:
// none) that runs while it is the current one, and a tag handed back with its callback. A
// delimiter read ends with the first occurrence of the delimiter (included in the data); surplus
// bytes stay for the next read. A read of whatever arrives takes every byte buffered (at least
// one). A delimiter read whose data grows past maxLength (or 1 MiB) without the delimiter fails.
// When the peer closes the connection, bytes already received are still handed to the reads
// that come for them; once none are left, or a read waits for more than is left, the socket
// disconnects with kAsyncSocketErrorClosed.
//
// Callbacks are posted to the delegate queue in the order things happened. setDelegate() with an
// empty pointer detaches the socket: no callback is made after it returns (when it is called on
// the delegate queue; from another thread, a callback already running finishes).
// disconnect() closes at once (a TLS connection says close_notify first) and reports
// socketDidDisconnect with no error; a second disconnect does nothing.
//
// Errors: kAsyncSocketErrorDomain for the socket's own (below), the POSIX domain with the errno for
// a refused or failed connection.
//
// Thread-safety: every member may be called from any thread; the work is done on the main run
// loop, which must be running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Queue.h"
#include "platform/value/Value.h"

namespace platform::net {

inline constexpr std::string_view kAsyncSocketErrorDomain = "AsyncSocketErrorDomain";

enum AsyncSocketErrorCode : int {
  kAsyncSocketErrorBadParam = 1,        // connect() on a connected socket, an empty host, a bad interface
  kAsyncSocketErrorConnectTimeout = 2,
  kAsyncSocketErrorReadTimeout = 3,
  kAsyncSocketErrorWriteTimeout = 4,
  kAsyncSocketErrorReadMaxedOut = 5,
  kAsyncSocketErrorClosed = 6,          // the peer closed the connection
  kAsyncSocketErrorHostNotFound = 7,
  kAsyncSocketErrorTls = 8,             // the handshake or the TLS stream failed
  kAsyncSocketErrorCertificateUntrusted = 9,
  kAsyncSocketErrorHostNameMismatch = 10,
};

struct TlsSettings {
  std::string peerName;  // SNI and the name verified; empty: the host given to connect()
  std::optional<std::string> caFile;
};

class AsyncSocket;

class AsyncSocketDelegate {
 public:
  virtual ~AsyncSocketDelegate() = default;
  virtual void socketDidConnect(AsyncSocket&, const std::string& /*host*/, uint16_t /*port*/) {}
  virtual void socketDidSecure(AsyncSocket&) {}
  virtual void socketDidRead(AsyncSocket&, const Data&, long /*tag*/) {}
  virtual void socketDidWrite(AsyncSocket&, long /*tag*/) {}
  virtual void socketDidDisconnect(AsyncSocket&, const std::optional<Error>&) {}
};

class AsyncSocket {
 public:
  virtual ~AsyncSocket() = default;
  static std::shared_ptr<AsyncSocket> create(std::weak_ptr<AsyncSocketDelegate> delegate,
                                             dispatch::Queue delegateQueue = dispatch::Queue::main());

  virtual void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate) = 0;
  // Refused at once (kAsyncSocketErrorBadParam) when not disconnected or host is empty; every
  // later failure ends in socketDidDisconnect.
  virtual Status connect(const std::string& host, uint16_t port, const std::string& viaInterface, double timeout) = 0;
  virtual void startTLS(TlsSettings settings) = 0;
  virtual void write(Data data, double timeout, long tag) = 0;
  virtual void readToData(Data delimiter, double timeout, long tag, size_t maxLength = 0) = 0;
  virtual void readData(double timeout, long tag) = 0;
  virtual void disconnect() = 0;
  virtual bool isConnected() const = 0;
  virtual bool isDisconnected() const = 0;
};

}  // namespace platform::net
