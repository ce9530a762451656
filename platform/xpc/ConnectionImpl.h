// Internals of Connection shared with the Listener (not part of the public interface).
#pragma once

#include <fcntl.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/xpc/Connection.h"
#include "platform/xpc/Wire.h"

namespace platform::xpc {

// A connected socket; the descriptor is closed when the last user lets go, so a writer never
// writes to a descriptor number that was closed and reused meanwhile.
struct Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket();
  int fd;
};

struct SyncWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Array results;
  std::optional<Error> error;
};

struct Pending {
  uint64_t generation = 0;
  ErrorHandler onError;
  ReplyHandler onReply;
  std::shared_ptr<SyncWait> wait;
};

struct Connection::Impl {
  std::weak_ptr<Connection> self;
  std::string service;
  Options options;
  bool listenerSide = false;
  dispatch::Queue queue{nullptr};

  mutable std::mutex mu;  // everything below but the reader and writeMu
  Interface exportedInterface, remoteInterface;
  std::shared_ptr<ExportedObject> exported;
  std::function<void()> onInterrupted, onInvalidated;
  bool resumed = false;
  bool invalidated = false;
  std::shared_ptr<Socket> sock;
  uint64_t generation = 0;  // changes whenever a socket is connected or dropped
  uint64_t nextSeq = 1;
  std::map<uint64_t, Pending> pending;
  pid_t peerPid = 0;
  uid_t peerEuid = 0;
  codesign::AuditToken token;

  FrameReader reader;  // the I/O thread's only
  std::mutex writeMu;  // one frame at a time on the socket

  Result<std::shared_ptr<Socket>> connectLocked();
  void watch(const std::shared_ptr<Socket>& s, uint64_t gen);
  void onReadable(const std::shared_ptr<Socket>& s, uint64_t gen);
  void deliver(Frame frame, uint64_t gen);
  void complete(Pending& p, Array results, std::optional<Error> error);
  void handleCall(Frame frame, uint64_t gen);
  bool send(const Frame& frame, std::shared_ptr<Socket> s);
  void disconnect(uint64_t gen, int64_t code);
  void call(const Proxy& proxy, const std::string& selector, Array args, ReplyHandler reply);
};

void fillPeer(Connection::Impl& impl, int fd);
std::shared_ptr<Connection> makeListenerSideConnection(std::string serviceName, int fd);

}  // namespace platform::xpc
