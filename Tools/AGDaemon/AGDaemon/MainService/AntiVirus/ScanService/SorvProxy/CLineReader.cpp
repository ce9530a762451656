#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/SorvProxy/CLineReader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/crt/CUtilCrt.h"

namespace deamonLineReader {

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

int waitFor(int fd, short events, platform::clock::TimePoint deadline) {
  auto clock = platform::clock::current();
  if (clock->isVirtual()) return platform::clock::pollUntil(fd, events, deadline);
  // The system clock: a plain poll, re-armed after a signal with the time that is left. This keeps
  // the per-file cost of the exchange at one poll and one read.
  for (;;) {
    auto now = clock->now();
    int ms = 0;
    if (deadline > now) {
      ms = int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(),
                                 3600 * 1000));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return p.revents;
    if (n == 0) {
      if (clock->now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int WaitReadable(int fd, platform::clock::TimePoint deadline) { return waitFor(fd, POLLIN, deadline); }
int WaitWritable(int fd, platform::clock::TimePoint deadline) { return waitFor(fd, POLLOUT, deadline); }

CLineReader::CLineReader(int fd, platform::clock::Duration timeout) : fd_(fd), timeout_(timeout) {}

const char* CLineReader::Next() {
  failure_ = Failure::kNone;
  if (fd_ < 0) {
    failure_ = Failure::kNoDescriptor;
    return nullptr;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const uint32_t start = pos_;
    uint32_t k = start;
    while (k < len_ && !isLineEnd(buffer_[k])) ++k;
    if (k < len_) {
      buffer_[k] = '\0';
      uint32_t next = k + 1;
      while (next < len_ && isLineEnd(buffer_[next])) buffer_[next++] = '\0';
      pos_ = next;
      if (k > start) return buffer_ + start;
      continue;  // an empty line (e.g. the '\n' of a "\r\n" split across two reads)
    }
    // No line end yet: keep the unfinished line and read more behind it.
    pos_ = start;
    if (!ReadBuffer()) return nullptr;
  }
  failure_ = Failure::kTooManyAttempts;
  return nullptr;
}

bool CLineReader::ReadBuffer() {
  if (fd_ < 0) {
    failure_ = Failure::kNoDescriptor;
    return false;
  }
  const uint32_t kept = len_ - pos_;
  if (kept > 0 && pos_ > 0) std::memmove(buffer_, buffer_ + pos_, kept);
  len_ = kept;
  pos_ = 0;
  if (len_ >= kBufferSize) {
    failure_ = Failure::kLineTooLong;
    return false;
  }
  int ready = waitFor(fd_, POLLIN, platform::clock::now() + timeout_);
  if (ready <= 0) {
    CUtilCrt::Print("scan time out\n");
    failure_ = ready == 0 ? Failure::kTimeout : Failure::kWaitError;
    return false;
  }
  ssize_t n;
  do {
    n = ::read(fd_, buffer_ + len_, kBufferSize - len_);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    failure_ = Failure::kEndOfFile;
    return false;
  }
  if (n < 0) {
    failure_ = Failure::kReadError;
    return false;
  }
  len_ += uint32_t(n);
  return true;
}

}  // namespace deamonLineReader
