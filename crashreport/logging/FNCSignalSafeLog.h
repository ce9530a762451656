// The must-log line of code that runs inside a signal handler: "[Fennic] <text>" and a line feed,
// written to standard error with write(2) from a buffer on the stack. It takes no lock, allocates
// nothing and never waits for the logging hub (whose queue and bounded semaphore a handler must not
// touch); a text longer than the buffer is cut at a character boundary. Only write(2) is called, so
// it may be used where only async-signal-safe functions are allowed.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace fennic {

inline void FNCSignalSafeLog(const char* text, size_t length) noexcept {
  const int savedErrno = errno;  // the interrupted code may be reading errno
  constexpr char kPrefix[] = "[Fennic] ";
  char line[1024];
  size_t n = 0;
  for (size_t i = 0; kPrefix[i]; ++i) line[n++] = kPrefix[i];
  size_t room = sizeof line - n - 1;
  if (text && length > room) {
    length = room;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  for (size_t i = 0; text && i < length; ++i) line[n++] = text[i];
  line[n++] = '\n';
  for (size_t done = 0, attempts = 0; done < n && attempts < 64; ++attempts) {
    ssize_t w = ::write(2, line + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  errno = savedErrno;
}

// The same for a NUL-terminated text.
inline void FNCSignalSafeLog(const char* text) noexcept {
  size_t length = 0;
  while (text && text[length]) ++length;
  FNCSignalSafeLog(text, length);
}

}  // namespace fennic
