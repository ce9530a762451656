#include "platform/xpc/Listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/fs/UnixSocket.h"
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
  if (!forUs) return out;
  for (auto& [name, fd] : found) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) out[name] = fd;
  }
  return out;
}

// What an admission compares: the executable the peer runs (when this process may see it: not the
// executable of another user's process, for an unprivileged listener), and its start.
struct PeerImage {
  std::optional<proc::FileIdentity> executable;
  std::optional<uint64_t> start;
  bool operator==(const PeerImage&) const = default;
};

PeerImage imageOf(pid_t pid) {
  proc::ProcFs fs;
  return {fs.executableIdentity(pid), fs.startTime(pid)};
}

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
  return std::make_shared<Listener>(serviceName, bound->release(), false);
}

Listener::Listener(std::string service, int fd, bool adopted)
    : service_(std::move(service)), fd_(fd), adopted_(adopted), queue_(dispatch::Queue::serial("xpc.listener." + service_)) {}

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
  std::weak_ptr<Listener> weak = shared_from_this();
  source_ = runloop::RunLoop::background().addFdSource(fd_, [weak] {
    if (auto self = weak.lock()) self->onAcceptable();
  });
}

void Listener::invalidate() {
  int fd;
  runloop::FdSource source;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    fd_ = -1;
    delegate_ = nullptr;
    source = source_;
  }
  source.remove();
  if (fd >= 0) ::close(fd);
  // Once invalidate() returns, the delegate is not running and will not be called again.
  if (!queue_.isCurrent()) queue_.sync([] {});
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
      fd = fs::acceptConnection(fd_);
    }
    if (fd < 0) return;  // nothing more pending (or one shed for lack of descriptors)
    auto accepted = makeListenerSideConnection(service_, fd);
    std::weak_ptr<Listener> weak = shared_from_this();
    dispatch::Queue::global().async([weak, accepted] {
      if (auto self = weak.lock()) self->admit(accepted.connection, accepted.admit);
    });
  }
}

void Listener::admit(std::shared_ptr<Connection> connection, std::function<void()> sendHello) {
  const pid_t pid = connection->processIdentifier();
  const PeerImage before = imageOf(pid);
  std::shared_ptr<codesign::CodeSigning> signing;
  {
    std::lock_guard lock(mu_);
    signing = codeSigning_;
  }
  if (signing && before.executable) signing->prepare(connection->auditToken());
  auto self = shared_from_this();
  queue_.async([self, connection, sendHello, before, pid] {
    Delegate d;
    {
      std::lock_guard lock(self->mu_);
      if (self->fd_ >= 0) d = self->delegate_;
    }
    bool accepted = before.start && d && d(connection);
    if (accepted && !(imageOf(pid) == before)) {
      std::fprintf(stderr, "xpc: pid %d ran another program while it was admitted to %s: refused\n", int(pid),
                   self->service_.c_str());
      accepted = false;
    }
    if (!accepted) {
      connection->invalidate();
      return;
    }
    sendHello();
  });
}

}  // namespace platform::xpc
