// Reads text lines of the engine's answer from one descriptor, in one fixed buffer that holds the
// longest path the system allows (PATH_MAX) plus the room an answer line puts around it.
//
// Lines end at '\n' or '\r'; a run of line ends counts as one, so "\r\n", "\n\n" and a "\r\n" split
// across two reads all give the same lines, and empty lines are never returned. Next() hands out a
// pointer into the reader's own buffer, NUL-terminated, valid until the next call: nothing is
// allocated per line. A line that does not fit the buffer (kBufferSize bytes or more) is never
// returned: the engine echoes the path it judged, so every path the system can name must fit.
//
// Every wait for the descriptor is bounded: at most `timeout` (30 s by default) per refill, measured
// on the platform clock, so a test with a virtual clock or a short time-out sees the time-out path.
// After Next() returned null, LastFailure() tells why.
//
// The reader keeps no state beyond its own object. Bytes it read past the last line handed out stay
// in its buffer for the next call; a reader made per answer drops them with it, a reader kept for
// the life of a pipe (requests sent ahead, see SorvEngine) keeps the next answer's first bytes.
// Not thread-safe; one thread drives one reader.
#pragma once

#include <limits.h>

#include <cstdint>

#include "platform/clock/Clock.h"

namespace deamonLineReader {

class CLineReader {
 public:
  // Room on an answer line besides the path (a label or prefix the engine puts before it).
  static constexpr uint32_t kAnswerPrefixRoom = 256;
  static constexpr uint32_t kBufferSize = PATH_MAX + kAnswerPrefixRoom;
  static constexpr int kMaxAttempts = 5;
  static constexpr platform::clock::Duration kDefaultTimeout = std::chrono::seconds(30);

  // Why Next() gave no line.
  enum class Failure {
    kNone,             // a line was returned
    kNoDescriptor,     // the reader has no descriptor (-1)
    kTimeout,          // the descriptor did not become readable in time
    kWaitError,        // waiting for the descriptor failed
    kEndOfFile,        // the writer closed its end
    kReadError,        // read() failed
    kLineTooLong,      // an unfinished line fills the whole buffer (kBufferSize bytes or more)
    kTooManyAttempts,  // five attempts went by without a complete line
  };

  explicit CLineReader(int fd, platform::clock::Duration timeout = kDefaultTimeout);
  CLineReader(const CLineReader&) = delete;
  CLineReader& operator=(const CLineReader&) = delete;

  // The next non-empty line, or null when none can be had (see LastFailure()).
  const char* Next();
  // Keeps the unread bytes, then waits for and reads more behind them. False when the buffer is
  // full, the wait ends without data, or the read gives end of file or an error.
  bool ReadBuffer();

  Failure LastFailure() const { return failure_; }
  int Descriptor() const { return fd_; }
  void SetTimeout(platform::clock::Duration timeout) { timeout_ = timeout; }

 private:
  int fd_;
  platform::clock::Duration timeout_;
  uint32_t pos_ = 0;  // first byte not yet handed out
  uint32_t len_ = 0;  // valid bytes in buffer_
  Failure failure_ = Failure::kNone;
  char buffer_[kBufferSize];
};

// Waits until fd is readable or `deadline` (platform clock) passes: > 0 readable (poll revents),
// 0 time-out, -1 error. With the system clock this is one poll(2); with a virtual clock the wait
// ends when the test moves the time past the deadline.
int WaitReadable(int fd, platform::clock::TimePoint deadline);
// The same for writing.
int WaitWritable(int fd, platform::clock::TimePoint deadline);

}  // namespace deamonLineReader
