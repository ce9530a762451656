#include "App/Main/AGSingleInstance.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log/Log.h"

namespace {

constexpr const char* kLockName = "/Aegiron.lock";
constexpr const char* kSocketName = "/Aegiron.sock";
// How long a later start tries to reach the first (which listens just after it took the lock).
constexpr auto kReachTime = std::chrono::seconds(5);

bool addressFor(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The user's own folder, closed to the group and others.
bool isPrivateFolder(const std::string& folder) {
  struct stat st {};
  return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Asks the first start to come forward: connects (until it listens, within the reach time) and
// says so. Whether it was reached.
bool askFirst(const std::string& path) {
  sockaddr_un address;
  if (!addressFor(path, address)) return false;
  for (auto deadline = std::chrono::steady_clock::now() + kReachTime; std::chrono::steady_clock::now() < deadline;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The connection is the request (the first acts once it accepts it, and may close it before
      // this line arrives): no signal for a closed peer, which has been reached.
      ssize_t sent = ::send(fd, "activate\n", 9, MSG_NOSIGNAL);
      bool reached = sent == 9 || (sent < 0 && (errno == EPIPE || errno == ECONNRESET));
      ::close(fd);
      return reached;
    }
    ::close(fd);
    // Not listening yet: wait a little for it, not spinning.
    ::poll(nullptr, 0, 20);
  }
  return false;
}

}  // namespace

std::unique_ptr<AGSingleInstance> AGSingleInstance::claim(const std::string& folder) {
  std::unique_ptr<AGSingleInstance> instance(new AGSingleInstance());
  if (!isPrivateFolder(folder)) {
    AG_LOG("no single-instance claim: the runtime folder %@ is not the user's own", folder);
    return instance;
  }
  std::string lockPath = folder + kLockName;
  instance->socketPath_ = folder + kSocketName;
  instance->lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (instance->lockFd_ < 0) {
    AG_LOG("no single-instance claim: %@ cannot be opened (%@)", lockPath, std::string(std::strerror(errno)));
    return instance;
  }
  if (::flock(instance->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(instance->lockFd_);
    instance->lockFd_ = -1;
    instance->first_ = false;
    if (askFirst(instance->socketPath_)) AG_LOG("Aegiron runs already: its window was asked to come forward");
    else AG_LOG("Aegiron runs already and does not answer: this start ends");
    return instance;
  }
  // The claim is ours: a socket left by an ended start goes.
  ::unlink(instance->socketPath_.c_str());
  sockaddr_un address;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && addressFor(instance->socketPath_, address) &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::chmod(instance->socketPath_.c_str(), 0600) == 0 &&
      ::listen(fd, 8) == 0) {
    instance->listenFd_ = fd;
  } else {
    AG_LOG("a later start cannot reach this one: %@ (%@)", instance->socketPath_, std::string(std::strerror(errno)));
    if (fd >= 0) ::close(fd);
  }
  return instance;
}

AGSingleInstance::~AGSingleInstance() {
  notifier_.reset();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

void AGSingleInstance::listen(std::function<void()> activate) {
  activate_ = std::move(activate);
  if (listenFd_ < 0 || notifier_) return;
  notifier_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { accept(); });
}

void AGSingleInstance::accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    bool ownUser = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
    ::close(fd);
    if (!ownUser) {
      AG_LOG("a start of another user (uid %@) is not heard", int64_t(peer.uid));
      continue;
    }
    AG_LOG("a later start of Aegiron: the main window comes forward");
    if (activate_) activate_();
  }
}
