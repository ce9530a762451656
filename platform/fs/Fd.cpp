#include "platform/fs/Fd.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace platform::fs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

// Whether SIGPIPE is ignored process-wide (then a plain write is enough).
bool sigpipeIgnored() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN;
}

// Blocks SIGPIPE on this thread for the duration of a write, and swallows the one the write
// raised, so that a program that did not ignore SIGPIPE is not killed by our writes.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    if (sigpipeIgnored()) return;
    active_ = true;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  void failedWithEpipe() { epipe_ = true; }
  ~SigpipeGuard() {
    if (!active_) return;
    if (epipe_ && !wasPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  bool active_ = false;
  bool wasPending_ = false;
  bool epipe_ = false;
  sigset_t old_{};
};

}  // namespace

int writeAll(int fd, const void* data, size_t size) {
  SigpipeGuard guard;
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EPIPE) guard.failedWithEpipe();
      return err;
    }
    p += n;
    size -= size_t(n);
  }
  return 0;
}

int readAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, size_t(n));
  }
}

}  // namespace platform::fs
