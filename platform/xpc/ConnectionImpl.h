// Internals of Connection shared with the Listener and the in-memory pair (not part of the public
// interface).
//
// A Connection has at most one Link at a time: the transport of its frames. A SocketLink is one
// connected Unix socket, read and written by the background run loop's thread (the I/O thread),
// with its own frame splitter, bounded outgoing buffer and handshake state. Frames the I/O thread
// takes are queued on the connection (bounded in frames and bytes: past the bound the link stops
// reading), decoded on the connection's decoder queue and handed in arrival order to the
// connection's delivery queue. Small calls of data arguments (every envelope) that arrive while
// the decoder has nothing to do are read by the frame's short form on the I/O thread itself and
// go to the delivery queue together, one block for what one read took: no hand-off to the
// decoder, no copy of the frame. So are other small frames (answers above all): an answer that a
// synchronous caller waits for wakes it from the I/O thread, the others go to the delivery queue
// with the calls. When every call and answer of such a read is promised quick (MethodSpec),
// the delivery queue is idle and the socket has nothing waiting to be written, the I/O thread runs
// them itself as the queue's block: no hand-off at all.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fs/Fd.h"

#include "platform/runloop/RunLoop.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Wire.h"

namespace platform::xpc {

// Limits of one connection.
inline constexpr size_t kMaxQueuedFrames = 512;        // taken, not yet handled
inline constexpr size_t kMinQueuedBytes = size_t(1) << 20;
inline constexpr size_t kMinOutgoingBytes = size_t(4) << 20;
inline constexpr auto kSendTimeout = std::chrono::seconds(30);       // a peer that takes nothing for this long is gone
inline constexpr auto kFrameTimeout = std::chrono::seconds(30);      // a started frame must be complete by then
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);  // hello (client) or echo (listener)
inline constexpr size_t kReadBudget = size_t(256) << 10;             // bytes one wake-up reads from one socket
inline constexpr size_t kMaxDirectFrame = size_t(64) << 10;          // largest envelope call read on the I/O thread
inline constexpr size_t kMaxDirectAnswer = size_t(4) << 10;          // largest other frame read there
inline constexpr size_t kMaxWriteFrames = 1024;                      // frames one write takes (IOV_MAX)
// A frame sent this soon after the link's last write goes out with the frames after it (written by
// the I/O thread) when the peer has not yet read that write.
inline constexpr auto kCoalesceWindow = std::chrono::microseconds(20);
// How long a process that exits normally waits, in all, for its links to write what they still
// hold.
inline constexpr auto kExitWriteTimeout = std::chrono::seconds(2);

class Link {
 public:
  virtual ~Link() = default;
  // Queues one framed message. Blocks while the outgoing buffer is full, up to kSendTimeout; false
  // when the link is closed or the peer took nothing for that long.
  virtual bool send(Data frame) = 0;
  // The connection's queue is full: stop reading until resumeReading().
  virtual void pauseReading() = 0;
  virtual void resumeReading() = 0;
  // No callback into the connection after it returns (but one running on the I/O thread itself).
  virtual void close() = 0;
  // Whether the calling thread may run a delivery of what this link read: it is the thread that
  // read it and nothing waits to be written (an answer goes straight out).
  virtual bool canDeliverHere() const { return false; }
  // Whether the link ended for the peer's doing (a hang-up, a write error, a time-out) and not for
  // a protocol error: the calls it read before still run.
  virtual bool endedByPeer() const { return false; }
  // A synchronous caller waits for its answer: the link may read it on the calling thread (and
  // take whatever else arrives meanwhile, as its reader would), returning once the answer is there
  // or once it leaves the rest to its reader; the caller then waits on `wait` as usual.
  virtual void readUntilAnswered(struct SyncWait& wait) { (void)wait; }
  // The socket the link speaks over; -1 for a link that has none.
  virtual int socketFd() const { return -1; }
};

struct SyncWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Array results;
  std::optional<Error> error;
  int wakeFd = -1;  // an eventfd that a caller reading the socket itself also waits on
};

// The wait whose caller is reading its socket on the calling thread (it needs no wake-up for what
// it completes itself).
inline thread_local const SyncWait* tlsReadingFor = nullptr;

struct Pending {
  const Link* link = nullptr;
  ErrorHandler onError;
  ReplyHandler onReply;
  std::shared_ptr<SyncWait> wait;
  bool quick = false;  // the method's reply blocks return at once
};

// What the delivery queue does with one decoded frame.
struct Delivery {
  Frame frame;                   // a call
  std::optional<Pending> reply;  // or the answer to one of ours
  std::optional<Error> error;
  std::shared_ptr<Link> from;
};

struct Connection::Impl {
  std::weak_ptr<Connection> self;
  std::string service;
  Options options;
  bool listenerSide = false;
  dispatch::Queue queue{nullptr};    // delivery
  dispatch::Queue decoder{nullptr};  // decoding of taken frames

  mutable std::mutex mu;  // everything below but the inbound queue
  Interface exportedInterface, remoteInterface;
  std::shared_ptr<ExportedObject> exported;
  std::function<void()> onInterrupted, onInvalidated;
  bool resumed = false;
  bool invalidated = false;
  bool invalidatedByOwner = false;  // invalidate(): nothing read before runs any more
  std::shared_ptr<Link> link;
  std::function<void(size_t maxFrame)> startReading;  // listener side: what resume() starts
  uint64_t nextSeq = 1;
  std::map<uint64_t, Pending> pending;
  pid_t peerPid = 0;
  uid_t peerEuid = 0;
  codesign::AuditToken token;
  std::vector<gid_t> peerGroups;  // the supplementary groups the kernel recorded for the peer
  fs::UniqueFd peerPidfd;         // the peer process itself, where the kernel hands one out

  std::mutex inMu;  // the inbound queue
  std::deque<std::pair<std::shared_ptr<Link>, Data>> inbound;
  size_t queuedFrames = 0, queuedBytes = 0;  // taken and not yet handled
  bool decoding = false;
  std::shared_ptr<Link> pausedLink;  // a link that stopped reading for lack of room
  std::vector<Delivery> taken;       // calls read on the I/O thread, not yet handed to the queue
  size_t takenBytes = 0;

  size_t maxFrame() const;  // with mu held
  std::atomic<size_t> bound{kMinQueuedBytes};  // queued bytes past which links stop reading
  std::atomic<size_t> frameLimit{kDefaultMaxMessageSize};  // maxFrame(), for the I/O thread
  Result<std::shared_ptr<Link>> connectLocked();

  // From links (any thread): a frame body taken. The connection pauses the link when its queue is
  // full; false then.
  bool received(const std::shared_ptr<Link>& from, Data body);
  // The same for a body that stays in the link's buffer during the call; the calls read at once
  // go to the delivery queue at deliverTaken(), which the link calls once it took what it read.
  bool received(const std::shared_ptr<Link>& from, const uint8_t* body, size_t size);
  void deliverTaken();
  // Queues a frame taken: the frame when it was read already, else its body for the decoder.
  template <class Body>
  bool take(const std::shared_ptr<Link>& from, std::optional<Frame> frame, size_t size, Body&& body);
  // From links: the peer went away (EOF, a write error, a time-out) or broke the protocol.
  void linkFailed(const Link* which, bool protocolError);

  void decodeSome();
  // Hands deliveries of bytes to the delivery queue; those read on the I/O thread are checked
  // there to come from the connection's link still.
  void deliver(std::vector<Delivery> deliveries, size_t bytes, bool checkLink);
  void deliverTakenLocked();  // with inMu held
  // The delivery queue's block for deliveries of bytes.
  dispatch::Block deliveryBlock(std::vector<Delivery> deliveries, size_t bytes, bool checkLink);
  void handled(size_t frames, size_t bytes);
  void handleCall(Frame frame, const std::shared_ptr<Link>& from);
  void complete(Pending& p, Array results, std::optional<Error> error, bool onQueue);
  void disconnect(const Link* which, int64_t code);
  void call(const Proxy& proxy, const std::string& selector, Array args, ReplyHandler reply);
  void callEach(const Proxy& proxy, const std::string& selector, std::vector<Array> argsList);
};

// The peer of a connected socket as the kernel describes it: its credentials at connect time
// (SO_PEERCRED), its supplementary groups (SO_PEERGROUPS) and, where the kernel has it, a pidfd of
// the very process that connected (SO_PEERPIDFD); then the rest of the audit token from /proc.
void fillPeer(Connection::Impl& impl, int fd);

// Whether the process that connected is still there under the pid it connected with: through its
// pidfd where there is one (a pid reused by another process never passes), else true.
bool peerStillConnected(const Connection::Impl& impl);

// The listener's side of an accepted socket: nothing is read before resume(), nothing written
// before admit(); admit() sends the hello, after which the connection takes frames that follow the
// echo, written by the process with peerPid.
struct ListenerSideConnection {
  std::shared_ptr<Connection> connection;
  std::function<void()> admit;
};
ListenerSideConnection makeListenerSideConnection(std::string serviceName, int fd);

// A connection object with no link yet.
std::shared_ptr<Connection> makeConnectionObject(std::string serviceName, bool listenerSide);

}  // namespace platform::xpc
