#include "platform/xpc/Listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs/FileSystem.h"
#include "platform/xpc/ConnectionImpl.h"
#include "platform/xpc/IoLoop.h"

namespace platform::xpc {

namespace {

Error posix(int err, const std::string& what) {
  return Error::withDescription("NSPOSIXErrorDomain", err, what + ": " + std::strerror(err));
}

}  // namespace

int adoptedSocketFor(const std::string& serviceName) {
  const char* list = std::getenv(kLaunchdSocketsVariable);
  if (!list) return -1;
  std::string s = list;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    std::string entry = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = entry.rfind('=');
    if (eq != std::string::npos && entry.substr(0, eq) == serviceName) {
      char* tail = nullptr;
      long fd = std::strtol(entry.c_str() + eq + 1, &tail, 10);
      int type = 0;
      socklen_t len = sizeof type;
      if (*tail == '\0' && fd >= 0 && ::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
          type == SOCK_STREAM)
        return int(fd);
      return -1;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return -1;
}

Result<std::shared_ptr<Listener>> Listener::forService(const std::string& serviceName) {
  if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName == "." || serviceName == "..")
    return posix(EINVAL, "invalid service name");
  int fd = adoptedSocketFor(serviceName);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::make_shared<Listener>(serviceName, fd, true);
  }
  std::string path = socketPathForService(serviceName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return posix(ENAMETOOLONG, path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (auto st = fs::createDirectories(path.substr(0, path.rfind('/'))); !st) return st.error();

  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return posix(errno, "socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) {
      int e = errno;
      ::close(fd);
      return posix(e, "bind " + path);
    }
    // Someone listening there, or a leftover file of a process that died?
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) {
      ::close(fd);
      return posix(EADDRINUSE, "service already running on " + path);
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      return posix(e, "bind " + path);
    }
  }
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return posix(e, "listen " + path);
  }
  return std::make_shared<Listener>(serviceName, fd, false);
}

Listener::Listener(std::string service, int fd, bool adopted)
    : service_(std::move(service)), fd_(fd), adopted_(adopted), queue_(dispatch::Queue::serial("xpc.listener." + service_)) {}

Listener::~Listener() {
  invalidate();
}

void Listener::setDelegate(Delegate delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

void Listener::resume() {
  {
    std::lock_guard lock(mu_);
    if (resumed_ || fd_ < 0) return;
    resumed_ = true;
  }
  int fl = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  std::weak_ptr<Listener> weak = shared_from_this();
  IoLoop::shared().add(fd_, [weak] {
    if (auto self = weak.lock()) self->onAcceptable();
  });
}

void Listener::invalidate() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    fd_ = -1;
    delegate_ = nullptr;
  }
  if (fd >= 0) {
    IoLoop::shared().remove(fd);
    ::close(fd);
  }
  // Once invalidate() returns, the delegate is not running and will not be called again.
  if (!queue_.isCurrent()) queue_.sync([] {});
}

std::string Listener::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return std::string("<NSXPCListener: ") + buf + "> mach service named " + service_;
}

void Listener::onAcceptable() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) return;
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nothing more to accept (or a transient failure)
    }
    auto connection = makeListenerSideConnection(service_, fd);
    auto self = shared_from_this();
    queue_.async([self, connection] {
      Delegate d;
      {
        std::lock_guard lock(self->mu_);
        if (self->fd_ >= 0) d = self->delegate_;
      }
      bool accepted = d && d(connection);
      if (!accepted) connection->invalidate();
    });
  }
}

}  // namespace platform::xpc
