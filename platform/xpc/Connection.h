// XPC connections over Unix stream sockets.
//
// A service named N listens on the socket root::runPath("xpc/N.sock"). A client Connection names
// the service and connects lazily, on its first send; a listener-side Connection is made by the
// Listener for every accepted peer. Both ends may export an object (calls arrive for it) and call
// the other end through proxies; frames are described in Wire.h.
//
// Delivery: each connection has one serial queue. Incoming calls, async replies and the
// connection's handlers (interruption, invalidation, proxies' error handlers) all run on it, in the
// order their frames arrived, so the messages of one connection are handled one at a time and in
// order; different connections are handled concurrently.
//
// Failures:
// - Interruption (client connections): the service went away (end of file, a write error) or
//   could not be reached. Every pending reply fails: the error handler of the proxy that sent it
//   runs with kConnectionInterrupted; the interruption handler runs; the connection stays usable,
//   and the next send connects again (a supervisor may have restarted the service by then).
// - Invalidation: invalidate() by the owner, or the peer closing a listener-side connection, or a
//   protocol error from the peer. Pending replies fail with kConnectionInvalid, the invalidation
//   handler runs once, and every later send fails at once with kConnectionInvalid.
// A malformed or oversized frame closes only the connection that carried it.
//
// Synchronous proxies block the calling thread until the reply (run on the calling thread) or the
// error (the proxy's error handler, also on the calling thread) arrives; they must not be used on
// the connection's own queue when a reply is expected.
//
// Exit: a process that exits normally (exit() or a return from main, from any thread, a delivery
// block too) first writes what its connections still hold to be sent, waiting up to 2 s in all for
// the sockets to take it; _exit() and signals do not.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/codesign/SecTask.h"
#include "platform/dispatch/Queue.h"
#include "platform/value/Value.h"
#include "platform/xpc/Errors.h"
#include "platform/xpc/Interface.h"

namespace platform::xpc {

// Sends the reply block's arguments back to the caller; calling it more than once has no effect.
using Reply = std::function<void(Array results)>;
using ReplyHandler = std::function<void(const Array& results)>;
using ErrorHandler = std::function<void(const Error& error)>;

// The object a connection exports. invoke() runs on the connection's queue; for a method with a
// reply block it must call reply exactly once, now or later, from any thread.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  virtual void invoke(const std::string& selector, const Array& args, Reply reply) = 0;
  // True when this object's invoke() returns at once for the selector, as a method whose
  // interface promises its handler quick (MethodSpec::quickHandler): the promise of the code that
  // answers, where the interface shared by both ends cannot make it for every object that serves
  // the method. Such a call may run on the I/O thread that read it, under the same conditions.
  virtual bool answersAtOnce(const std::string& selector) const {
    (void)selector;
    return false;
  }
};

// A reply given by another process: a program that ends before its answer is known (a daemon an
// upgrade replaces) hands the call to one that outlives it (the installer). Inside
// ExportedObject::invoke, on the thread that runs it, currentCallReply() gives a duplicate of the
// call's socket (close-on-exec) and the call's sequence number; none outside a call that expects a
// reply, or on a connection that is not a socket. answerCurrentCallElsewhere() then makes the
// call's Reply send nothing, and whoever holds the socket answers with sendReplyOnSocket (the
// frame a Reply would have sent). Frames are written whole by each writer; the holder writes only
// once this process no longer answers on that connection.
class CallReply {
 public:
  CallReply(int socket, uint64_t seq) : socket_(socket), seq_(seq) {}
  CallReply(CallReply&& other) noexcept : socket_(std::exchange(other.socket_, -1)), seq_(other.seq_) {}
  CallReply& operator=(CallReply&& other) noexcept {
    if (this != &other) {
      CallReply gone(std::move(*this));
      socket_ = std::exchange(other.socket_, -1);
      seq_ = other.seq_;
    }
    return *this;
  }
  ~CallReply();
  int socket() const { return socket_; }  // owned: closed with this object
  uint64_t seq() const { return seq_; }

 private:
  int socket_;
  uint64_t seq_;
};
std::optional<CallReply> currentCallReply();
void answerCurrentCallElsewhere();
Status sendReplyOnSocket(int socket, uint64_t seq, Array results);

// The socket path of a service.
std::string socketPathForService(const std::string& serviceName);

class Connection;

// Calls methods of the remote object.
class Proxy {
 public:
  Proxy() = default;
  // Sends the call. For a method with a reply block, reply runs with the reply's arguments; when
  // the call fails, the proxy's error handler runs instead (and reply never does).
  void call(const std::string& selector, Array args, ReplyHandler reply = {}) const;
  // Sends one call of selector for each argument list, in their order, as call() without a reply
  // would, the frames written to the peer together. For a method with a reply block, each is sent
  // by call().
  void callEach(const std::string& selector, std::vector<Array> argsList) const;
  bool isSynchronous() const { return sync_; }
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  friend class Connection;
  std::shared_ptr<Connection> connection_;
  ErrorHandler onError_;
  bool sync_ = false;
};

struct ConnectionOptions {
  // Connect to the system-wide service (the daemons' services). Every service socket lives in the
  // system's runtime folder, so both forms reach the same socket.
  bool privileged = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Options = ConnectionOptions;

  // A client connection to a service (nothing happens until resume() and the first send).
  static std::shared_ptr<Connection> toService(std::string serviceName, Options options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  void setRemoteInterface(Interface interface);
  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);

  // Starts delivering. Listener-side connections read nothing before it; client connections may be
  // sent to only after it.
  void resume();
  void invalidate();

  // A proxy whose failed calls report to onError. On an invalidated connection onError runs at
  // once, on the calling thread, and the proxy returned is still usable (its calls fail).
  Proxy remoteObjectProxy(ErrorHandler onError = {});
  Proxy synchronousRemoteObjectProxy(ErrorHandler onError = {});

  // The peer (the service for a client connection, the client for a listener-side one): known once
  // connected; 0 / a zero token before.
  pid_t processIdentifier() const;
  uid_t effectiveUserIdentifier() const;
  codesign::AuditToken auditToken() const;
  // The peer's supplementary groups, as the kernel recorded them when it connected (empty before).
  std::vector<gid_t> peerGroups() const;

  const std::string& serviceName() const;
  bool isListenerSide() const;
  bool isInvalidated() const;
  dispatch::Queue queue() const;
  // "<NSXPCConnection: 0x...> connection from pid 123 on mach service named N"
  std::string description() const;

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  friend class Proxy;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::xpc
