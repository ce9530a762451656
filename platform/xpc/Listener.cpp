/*
 * Accepts connections for a named service, on a socket adopted from the environment or bound here,
 * and decides on each before it gets its hello. Once resume() has started the watch, accepted
 * sockets go into a lane for the peer's uid, and a block on the global queue admits that lane's
 * connections one at a time, apart from other users' lanes. mu_ guards the descriptor, the
 * delegate and the lanes. Setting fd_ to -1 under it tells the later stages to stop: new
 * connections are invalidated, and admissions not yet at the delegate no longer reach it.
 */
#include "platform/xpc/Listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/clock/Clock.h"
#include "platform/fs/UnixSocket.h"
#include "platform/log/Log.h"
#include "platform/proc/ProcFs.h"
#include "platform/xpc/ConnectionImpl.h"

namespace platform::xpc {

namespace {

Error posix(int err, const std::string& what) {
  return Error::withDescription("NSPOSIXErrorDomain", err, what + ": " + std::strerror(err));
}

// The supervisor's sockets for this process, read from the environment once.
std::map<std::string, int> parseAdopted() {
  std::map<std::string, int> out;
  const char* list = std::getenv(kLaunchdSocketsVariable);
  if (!list) return out;
  std::string s = list;
  ::unsetenv(kLaunchdSocketsVariable);
  bool forUs = false;
  size_t start = 0;
  std::map<std::string, int> found;
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    std::string entry = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Splitting at the last equals sign lets a service name contain one itself: "a=b=5" gives the
    // name "a=b" and descriptor 5.
    size_t eq = entry.rfind('=');
    if (eq != std::string::npos) {
      std::string name = entry.substr(0, eq);
      char* tail = nullptr;
      long v = std::strtol(entry.c_str() + eq + 1, &tail, 10);
      if (*tail == '\0' && v >= 0) {
        if (name == "for") forUs = pid_t(v) == ::getpid();
        else found[name] = int(v);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Descriptor numbers hold only in the process they were passed to. With "for=812;a=3", process
  // 812 gets a at 3, while a child that inherited the variable gets nothing. Checking after the
  // loop lets the "for" entry stand anywhere in the list.
  if (!forUs) return out;
  for (auto& [name, fd] : found) {
    int type = 0;
    socklen_t len = sizeof type;
    // A number that is not open, or is not a stream socket, is left out, so the service is treated
    // as not adopted.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) out[name] = fd;
  }
  return out;
}

// What an admission compares: the executable the peer runs (when this process may see it: not the
// executable of another user's process, for an unprivileged listener), and its start.
struct PeerImage {
  std::optional<proc::FileIdentity> executable;
  std::optional<uint64_t> start;
  // A pid reused by another process shows up as a different start, a switch to another program as
  // a different executable. An executable that could not be read either time compares equal, which
  // leaves the start to decide.
  bool operator==(const PeerImage&) const = default;
};

PeerImage imageOf(pid_t pid) {
  proc::ProcFs fs;
  return {fs.executableIdentity(pid), fs.startTime(pid)};
}

// The listener whose delegate the calling thread is running.
thread_local Listener* tDelegating = nullptr;

}  // namespace

int adoptedSocketFor(const std::string& serviceName) {
  static std::mutex mu;
  static auto* adopted = new std::map<std::string, int>();
  std::lock_guard lock(mu);
  // Taken from the environment (and removed from it) whenever the supervisor's variable is there.
  for (auto& [name, fd] : parseAdopted()) (*adopted)[name] = fd;
  auto it = adopted->find(serviceName);
  return it == adopted->end() ? -1 : it->second;
}

Result<std::shared_ptr<Listener>> Listener::forService(const std::string& serviceName) {
  // The name goes into a socket path, so path syntax is turned away, for adopted services too.
  if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName == "." || serviceName == "..")
    return posix(EINVAL, "invalid service name");
  int fd = adoptedSocketFor(serviceName);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_shared<Listener>(serviceName, fd, true);
  }
  auto bound = fs::bindUnixSocket(socketPathForService(serviceName));
  if (!bound) return bound.error();
  // release() gives up the descriptor's ownership; from here the listener closes it, in
  // invalidate().
  return std::make_shared<Listener>(serviceName, bound->release(), false);
}

Listener::Listener(std::string service, int fd, bool adopted)
    : service_(std::move(service)), fd_(fd), adopted_(adopted) {}

Listener::~Listener() { invalidate(); }

void Listener::setDelegate(Delegate delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

void Listener::setCodeSigning(std::shared_ptr<codesign::CodeSigning> codeSigning) {
  std::lock_guard lock(mu_);
  codeSigning_ = std::move(codeSigning);
}

void Listener::resume() {
  std::lock_guard lock(mu_);
  if (resumed_ || fd_ < 0) return;
  resumed_ = true;
  // The watch holds the listener weakly, so it does not keep it alive. shared_from_this() requires
  // that a shared_ptr already owns the listener.
  std::weak_ptr<Listener> weak = shared_from_this();
  source_ = runloop::RunLoop::background().addFdSource(fd_, [weak] {
    if (auto self = weak.lock()) self->onAcceptable();
  });
}

void Listener::invalidate() {
  int fd;
  runloop::FdSource source;
  std::vector<Pending> dropped;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    // Cleared under the lock, so a second invalidate() finds -1 and does not close the number
    // again.
    fd_ = -1;
    delegate_ = nullptr;
    source = source_;
    for (auto& [uid, lane] : lanes_) {
      for (auto& p : lane.waiting) dropped.push_back(std::move(p));
      lane.waiting.clear();
    }
  }
  // The watch ends before the close, because the system may give a closed number to the next file
  // opened.
  source.remove();
  if (fd >= 0) ::close(fd);
  // Done without mu_, as are the other invalidations here, so that whatever they set off can take
  // the lock.
  for (auto& p : dropped) p.connection->invalidate();
  // Once invalidate() returns, the delegate is not running and will not be called again (unless
  // this is the delegate itself, which returns when it is done).
  if (tDelegating == this) return;
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return delegating_ == 0; });
}

size_t Listener::pendingAdmissions() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [uid, lane] : lanes_) n += lane.count();
  return n;
}

std::string Listener::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return std::string("<NSXPCListener: ") + buf + "> mach service named " + service_;
}

void Listener::onAcceptable() {
  // A few per wake-up, so that one busy service does not hold the I/O thread.
  for (int i = 0; i < 16; ++i) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) return;
      // Accepting under mu_ keeps invalidate() from closing the descriptor in the middle: it must
      // first take the lock to set fd_ to -1.
      fd = fs::acceptConnection(fd_);
    }
    if (fd < 0) return;  // nothing more pending (or one shed for lack of descriptors)
    auto accepted = makeListenerSideConnection(service_, fd);
    enqueue({accepted.connection, accepted.admit});
  }
}

void Listener::enqueue(Pending pending) {
  // Read before the move below, which leaves pending without its connection.
  const uid_t uid = pending.connection->effectiveUserIdentifier();
  const pid_t pid = pending.connection->processIdentifier();
  auto connection = pending.connection;
  enum { Queued, Started, Closing, Full } outcome = Closing;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      Lane& lane = lanes_[uid];
      if (lane.count() < kMaxAdmissionsPerUser) {
        lane.waiting.push_back(std::move(pending));
        // Only the connection that finds the lane idle starts a block. If two arrive together for
        // uid 501, the first is Started and the second Queued, to be picked up by the same block.
        outcome = lane.running ? Queued : Started;
        lane.running = true;
      } else {
        outcome = Full;
      }
    }
  }
  if (outcome == Full) {
    logRefusal(uid, "uid " + std::to_string(uid) + " has " + std::to_string(kMaxAdmissionsPerUser) +
                        " connections waiting for admission to " + service_ + ": pid " + std::to_string(pid) + " refused");
  }
  if (outcome == Full || outcome == Closing) {
    connection->invalidate();
    return;
  }
  if (outcome == Queued) return;
  std::weak_ptr<Listener> weak = shared_from_this();
  dispatch::Queue::global().async([weak, uid] {
    if (auto self = weak.lock()) self->runLane(uid);
  });
}

void Listener::logRefusal(uid_t uid, const std::string& line) {
  const auto decision = refusals_.decide(uid, clock::now());
  if (!decision.write) return;
  // The count of refusals left out is written first, so the log accounts for them before the new
  // line.
  if (decision.leftOut)
    AG_LOG_PLAIN("xpc: %llu more connections of uid %u to %s were refused since the last one logged",
                 (unsigned long long)decision.leftOut, unsigned(uid), service_.c_str());
  AG_LOG_PLAIN("xpc: %s", line.c_str());
}

void Listener::runLane(uid_t uid) {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(uid);
      if (it == lanes_.end()) return;
      it->second.admitting = false;
      if (it->second.waiting.empty() || fd_ < 0) {
        // Erasing the lane under the lock that enqueue() takes leaves no gap: a connection is
        // either seen by the check above, or finds a fresh lane and starts a new block.
        lanes_.erase(it);
        return;
      }
      next = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      it->second.admitting = true;
    }
    // Runs without mu_, since admission takes that lock itself and may spend long in the delegate;
    // meanwhile enqueue() can still add to the lane.
    admit(next);
  }
}

void Listener::admit(const Pending& pending) {
  const auto& connection = pending.connection;
  const pid_t pid = connection->processIdentifier();
  // Only admission looks at the peer's pidfd: it goes when admission is done, whatever the outcome.
  struct DropPidfd {
    Connection::Impl& impl;
    ~DropPidfd() { impl.peerPidfd.reset(); }
  } dropPidfd{connection->impl()};
  const proc::ProcFs procfs;
  switch (procfs.sharesNamespaces(pid)) {
    case proc::NamespaceCheck::Same: break;
    case proc::NamespaceCheck::Other:
      logRefusal(connection->effectiveUserIdentifier(),
                 "pid " + std::to_string(pid) + " lives in another user or pid namespace than " + service_ + ": refused");
      connection->invalidate();
      return;
    case proc::NamespaceCheck::Gone:
      connection->invalidate();
      return;
  }
  // Taken before the signing check and the delegate, so the comparison afterwards covers the whole
  // time in which they judged the peer.
  const PeerImage before = imageOf(pid);
  std::shared_ptr<codesign::CodeSigning> signing;
  {
    std::lock_guard lock(mu_);
    signing = codeSigning_;
  }
  if (signing && before.executable) signing->prepare(connection->auditToken());
  Delegate d;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && delegate_) {
      d = delegate_;
      // The delegate is copied and counted under one lock. Either invalidate() sees the count and
      // waits, or it came first and no delegate is called here.
      ++delegating_;
    }
  }
  bool accepted = false;
  if (d) {
    // The previous value is put back afterwards, so a delegate call nested in another listener's
    // keeps the outer mark. invalidate() reads the mark to avoid waiting for the very call it was
    // made from.
    Listener* outer = tDelegating;
    tDelegating = this;
    // Without a start time there is nothing to compare later, so the peer is refused and the
    // delegate is not asked.
    accepted = before.start && d(connection);
    tDelegating = outer;
    {
      std::lock_guard lock(mu_);
      --delegating_;
    }
    idle_.notify_all();
  }
  // The delegate's yes counts only for the process it was asked about. If the pid ran program A
  // before and runs B now, the images differ and the connection is refused.
  if (accepted && !(imageOf(pid) == before)) {
    logRefusal(connection->effectiveUserIdentifier(),
               "pid " + std::to_string(pid) + " ran another program while it was admitted to " + service_ + ": refused");
    accepted = false;
  }
  if (accepted && !peerStillConnected(connection->impl())) {
    logRefusal(connection->effectiveUserIdentifier(),
               "pid " + std::to_string(pid) + " ended while it was admitted to " + service_ + ": refused");
    accepted = false;
  }
  if (!accepted) {
    connection->invalidate();
    return;
  }
  // Reached only after every check has passed; the refusals above return with the connection
  // invalidated and no hello sent.
  pending.sendHello();
}

}  // namespace platform::xpc
