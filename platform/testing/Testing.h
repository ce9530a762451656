// What tests share: waiting for a condition with one deadline, bytes of text, the global queue's
// width for computing jobs, a time zone for the length of a test, a copy of a program; whole-file
// reads and writes come with TempFolder.h.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/testing/TempFolder.h"
#include "platform/value/Value.h"

namespace platform::testing {

// Polls pred until it holds (true) or the timeout has passed (false), pausing between polls: the
// pause starts short and doubles up to a few milliseconds, so a quick condition is seen at once and
// a slow one does not keep a core busy. Real time on purpose: it waits for other threads and
// processes, not for the code's own timers.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::duration kLongestPause = std::chrono::milliseconds(5);
  const auto deadline = Clock::now() + timeout;
  Clock::duration pause = std::chrono::microseconds(50);
  for (;;) {
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

// The state letter the kernel gives a thread of this process ('R' running, 'S' sleeping in a wait,
// ...), from /proc/self/task/<tid>/stat; 0 when it cannot be read.
char threadState(pid_t tid);

// The bytes of a text, and the text of bytes.
// Bytes this process's allocator has handed out and not had back (mapped blocks included); none
// under a sanitizer, whose allocator keeps counts of its own.
std::optional<size_t> bytesInUse();

inline platform::Data bytes(std::string_view s) { return platform::Data(s.begin(), s.end()); }
inline std::string text(const platform::Data& d) { return std::string(d.begin(), d.end()); }

// How many jobs the global queue runs at once while they all compute: the pool's processor count,
// one per processor this process may use (its affinity mask, which taskset or a container narrows,
// not the machine's count), and no fewer than four.
int poolComputingWorkers();

// The local time zone set to tz ("Europe/Berlin") while the object lives; the previous one after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool hadPrevious_ = false;
  std::string previous_;
};

// A copy of a program for a test that runs it as another user: a build inside a folder that only its
// owner may enter (a checkout in root's home) is out of that user's reach. The copy (mode 0755) is
// made in a folder of its own under /tmp that everyone may enter, and goes with the object.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program);
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  // The copy; empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string folder_, path_;
};

}  // namespace platform::testing
