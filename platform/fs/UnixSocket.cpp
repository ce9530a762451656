/*
 * Creates, connects and serves Unix-domain sockets, with care for stale socket files and for a
 * process that has no descriptors left. Binding and connecting both build their address through
 * fill, which rejects a path that does not fit. Accepting shares one spare descriptor across all
 * threads, guarded by a mutex; it is opened while the library loads, given up to shed a
 * connection, and reopened straight after.
 */
#include "platform/fs/UnixSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/fs/FileSystem.h"

namespace platform::fs {

namespace {

Error posix(int err, const std::string& what) {
  Error e = Error::withDescription("NSPOSIXErrorDomain", err, what + ": " + std::strerror(err));
  return e;
}

bool fill(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating zero needs a place: with Linux's 108
  // bytes, a path of 107 fits and one of 108 does not.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::mutex gSpareMutex;
// -1 means the spare was given up and could not be opened again; any negative value means there is
// none to close.
int gSpare = -2;  // -2: not made yet
std::atomic<bool> gShedLogged{false};

}  // namespace

Result<UniqueFd> bindUnixSocket(const std::string& path, const BindOptions& options) {
  sockaddr_un addr;
  if (!fill(addr, path)) return posix(ENAMETOOLONG, path);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto st = createDirectories(path.substr(0, slash)); !st) return st.error();
  UniqueFd fd(::socket(AF_UNIX, options.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return posix(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) return posix(errno, "bind " + path);
    if (!options.replaceLive) {
      // Someone listening there, or a leftover file of a process that died?
      UniqueFd probe(::socket(AF_UNIX, options.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // A socket file outlives its process, so bind alone cannot tell a live service from a
      // leftover. Connecting can: a leftover refuses. EAGAIN means a full backlog, which only a
      // live listener has.
      int rc = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc == 0 || errno == EAGAIN) return posix(EADDRINUSE, "service already running on " + path);
    }
    ::unlink(path.c_str());
    // The old name is gone, so this bind makes a new socket file. With replaceLive a previous
    // listener keeps its socket, but new clients reach this one.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return posix(errno, "bind " + path);
  }
  ::chmod(path.c_str(), options.mode);
  // The mode is set before listen, so no stream client can connect while the file still has the
  // mode the umask gave it. Datagram sockets have no listen step.
  if (options.type == SOCK_STREAM && ::listen(fd.get(), options.backlog) != 0) return posix(errno, "listen " + path);
  if (options.minFd > 0) {
    // Gives a second descriptor for the same socket, at minFd or the next free number above it;
    // close-on-exec has to be asked for again because a duplicate does not inherit it.
    int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, options.minFd);
    if (high < 0) return posix(errno, "fcntl");
    fd.reset(high);
  }
  return fd;
}

Result<UniqueFd> connectUnixSocket(const std::string& path, bool nonBlocking) {
  sockaddr_un addr;
  if (!fill(addr, path)) return posix(ENAMETOOLONG, path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return posix(errno, "socket");
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return posix(errno, "connect " + path);
  return fd;
}

ssize_t receiveWithSender(int fd, void* buf, size_t size, pid_t& senderPid, uid_t* senderUid, bool* truncated) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  // Set before the error return, so a failed read never leaves an old pid with the caller.
  // senderUid is written only when credentials arrive, so look at senderPid first.
  senderPid = -1;
  // Also set when the control data did not fit, not just the payload.
  if (truncated) *truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      const auto* cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      senderPid = cred->pid;
      if (senderUid) *senderUid = cred->uid;
    }
  return n;
}

int acceptConnection(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // An interrupted call or a client that has already gone says nothing about the next pending
    // connection, so try again.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EMFILE && errno != ENFILE) return -1;
    // Held from closing the spare to reopening it, so two threads cannot both close the same
    // descriptor number.
    std::lock_guard lock(gSpareMutex);
    if (gSpare < 0) return -1;  // no spare to give up: try again at the next wake-up
    ::close(gSpare);
    gSpare = -1;
    int shed = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (shed >= 0) ::close(shed);
    gSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!gShedLogged.exchange(true))
      std::fprintf(stderr, "out of file descriptors: refusing connections until some are free\n");
    // The calls above may have changed errno, and the caller tells shedding from an empty queue by
    // it.
    errno = EMFILE;
    return -1;
  }
}

// Made when the library is loaded, before descriptors run out.
[[maybe_unused]] static const bool gSpareMade = [] {
  std::lock_guard lock(gSpareMutex);
  if (gSpare == -2) gSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}();

}  // namespace platform::fs
