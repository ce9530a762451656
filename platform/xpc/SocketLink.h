// The link of a connection over one connected Unix stream socket (internal; see ConnectionImpl.h).
//
// Reading happens on the background run loop's thread: at most kReadBudget bytes per wake-up,
// split into frames handed to the connection; it pauses while the connection's queue is full.
// A synchronous caller waiting for its answer on an open socket reads it itself instead (the loop
// stops watching the socket meanwhile, so the answer costs no wake-up of the I/O thread and no
// hand-off from it): what it reads is taken as the I/O thread takes it, calls go to the queue, and
// it leaves the socket to the I/O thread again once answered, at the peer's end, when reading
// pauses or fails. An answer that reaches it another way (the decoder, a disconnect) wakes it
// through its thread's eventfd.
// Writing: send() queues the frame (the frames waiting are bounded in bytes) and writes what the
// socket takes at once, the waiting frames in one system call; the rest is written by the I/O
// thread as the socket drains. The frames are written from where send() was given them, and each
// one's memory goes once it is written. A frame that follows the last write within
// kCoalesceWindow, while the peer has not yet read that write, is left to the I/O thread too: the
// frames sent until it runs go out in one write, where one write each would cost the sender a
// system call per frame and the peer a wake-up for every few. On the I/O thread itself (a quick
// handler that runs there) send() never waits for room: the frame is queued past the bound.
// Neither side keeps the room a large message needed once it is through. A frame that has begun
// must be complete within kFrameTimeout.
//
// Exit: when the process exits normally (exit() or a return from main, on any thread, the I/O
// thread and delivery blocks too), every live link writes what it still holds before the process
// ends, the frames a client holds until its handshake too, waiting for the socket to take them for
// at most kExitWriteTimeout in all (2 s per process, whatever the number of links): what send()
// took is not lost to an exit that follows it. Links of the process a child was forked from are
// left alone by the child. _exit(), quick_exit() and signals write nothing more.
//
// Handshake: a client holds its frames until the listener's hello arrives, then writes the echo
// first. On the listener side nothing counts until admit() has sent the hello and an echo written
// by the checked process (the kernel's credentials of the bytes) came back; any other frame before
// it ends the connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/xpc/ConnectionImpl.h"

namespace platform::xpc {

class SocketLink final : public Link, public std::enable_shared_from_this<SocketLink> {
 public:
  enum class Role { Client, Listener };
  SocketLink(int fd, Role role, std::weak_ptr<Connection> owner, size_t maxFrame, pid_t peerPid);
  ~SocketLink() override;

  // Starts watching the socket, taking frames of at most maxFrame bytes.
  void start(size_t maxFrame);
  void admit();
  bool send(Data frame) override;
  void pauseReading() override;
  void resumeReading() override;
  void close() override;
  bool canDeliverHere() const override;
  bool endedByPeer() const override { return endedByPeer_; }
  void readUntilAnswered(SyncWait& wait) override;
  int socketFd() const override { return fd_; }

  // At exit: writes what every live link of this process holds, for at most kExitWriteTimeout.
  static void writeAllAtExit();

 private:
  enum class ExitWait { Done, Room, Handshake };
  // One step of writeAllAtExit() for this link: writes what the socket takes, and says what the
  // rest waits for.
  ExitWait writeAtExit(std::chrono::steady_clock::time_point until);
  enum class State { AwaitHello, Admitting, AwaitEcho, Open };
  void onReady(unsigned what);
  void readSome();
  bool readForWaiter();
  bool takeFrames();
  bool takeSome();
  bool flushLocked();
  bool peerHasUnread() const;
  void flushHandedOver();
  void dropWrittenLocked(size_t written);
  void putFirstLocked(Data frame);
  void updateWatchLocked();
  void updateDeadline();
  void onDeadline();
  void fail(bool protocolError);

  const int fd_;
  const Role role_;
  const std::weak_ptr<Connection> owner_;
  const size_t maxOut_;
  runloop::FdSource source_;
  std::shared_ptr<Connection> keepAlive_;  // while watched

  mutable std::mutex mu_;  // the outgoing side and what the source watches
  std::condition_variable room_;
  std::deque<Data> out_;  // frames not yet written, in order
  size_t outPos_ = 0;     // bytes of the first one written already
  size_t outBytes_ = 0;   // bytes not yet written
  bool holding_ = true;  // nothing is written before the handshake allows it
  bool started_ = false;
  bool flushHandedOver_ = false;  // the I/O thread is to write what the buffer holds
  std::chrono::steady_clock::time_point lastWrite_{};
  bool detached_ = false;  // out of the loop while paused (a hang-up would be reported for ever)
  unsigned watched_ = runloop::kFdReadable;
  std::atomic<bool> closed_{false};
  std::atomic<bool> readPaused_{false};
  std::atomic<bool> endedByPeer_{false};
  bool waiterReads_ = false;  // a synchronous caller reads the socket: the loop does not watch it

  // The reader's: the I/O thread's, or a synchronous caller's while it reads (readMu_ held by
  // either; the caller holds it only for moments and never waits for the I/O thread meanwhile).
  std::mutex readMu_;
  FrameSplitter splitter_;
  State state_;
  std::array<uint8_t, kNonceSize> nonce_{};
  const pid_t peerPid_;
  uint64_t received_ = 0, foreignEnd_ = 0;
  clock::TimePoint handshakeDeadline_ = clock::TimePoint::max();
  bool partial_ = false;
  uint64_t partialStart_ = 0;
  clock::TimePoint partialSince_{};
  bool deadlineArmed_ = false;
  runloop::Timer deadline_;
};

}  // namespace platform::xpc
