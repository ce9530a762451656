/*
 * Output goes through a caller-supplied buffer: the number and byte formatters all end in put,
 * which fills the buffer and calls flush when it is full, and flush hands the bytes to writeAll.
 * The last bytes reach the descriptor only through a final flush by the caller. Memory copies go
 * through process_vm_readv until the kernel refuses the call, then through a pipe for the rest of
 * the process's life, so fnc_mach_memcpy_prepare has to run beforehand. The futex wrappers,
 * writeStderr and fnc_mach_memcpy put errno back, since the code a signal interrupted may be about
 * to read it; the writer does not.
 */
#include "crashreport/rawdump/SafeIO.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace fennic::raw {

void SafeWriter::put(const char* text, size_t length) {
  if (failed) return;
  while (length > 0) {
    // Flushes only when more bytes are waiting, so text that exactly fills the buffer stays in it.
    // Longer text goes out in pieces.
    if (used == capacity && !flush()) return;
    size_t n = capacity - used < length ? capacity - used : length;
    for (size_t i = 0; i < n; ++i) buffer[used + i] = text[i];
    used += n;
    text += n;
    length -= n;
  }
}

void SafeWriter::put(const char* text) { put(text, cStringLength(text, static_cast<size_t>(-1))); }

void SafeWriter::putChar(char c) { put(&c, 1); }

void SafeWriter::putUDec(uint64_t value) {
  char digits[24];
  put(digits, formatUDec(value, digits));
}

void SafeWriter::putDec(int64_t value) {
  if (value < 0) {
    putChar('-');
    // The most negative value has no positive counterpart in int64_t, so it is negated after
    // adding 1: INT64_MIN gives 9223372036854775807, and the unsigned + 1 makes
    // 9223372036854775808.
    putUDec(static_cast<uint64_t>(-(value + 1)) + 1);
  } else {
    putUDec(static_cast<uint64_t>(value));
  }
}

void SafeWriter::putHex(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char out[16];
  size_t n = 0;
  do {
    // Digits fill the array from its end: 0x1f stores 'f' at 15 and '1' at 14, so n is 2 and the
    // text starts at out + 14.
    out[15 - n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value);
  put(out + 16 - n, n);
}

void SafeWriter::putAddress(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char out[18] = {'0', 'x'};
  for (int i = 17; i >= 2; --i) {
    out[i] = kDigits[value & 0xf];
    value >>= 4;
  }
  put(out, sizeof out);
}

void SafeWriter::putHexBytes(const void* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  if (length == 0) {
    putChar('-');
    return;
  }
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    char pair[2] = {kDigits[p[i] >> 4], kDigits[p[i] & 0xf]};
    put(pair, 2);
  }
}

bool SafeWriter::flush() {
  if (failed) return false;
  if (fd < 0) {
    failed = true;  // a buffer without a file: what is in it stays
    return false;
  }
  if (used && !writeAll(fd, buffer, used)) failed = true;
  used = 0;
  return !failed;
}

bool writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0) {
      // A signal arriving before any byte was written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void writeStderr(const char* text) {
  int saved = errno;
  writeAll(2, text, cStringLength(text, 4096));
  errno = saved;
}

size_t formatUDec(uint64_t value, char* out) {
  // The largest 64-bit value has 20 digits, which come out lowest first and are turned round
  // below.
  char reversed[21];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = 0;
  return n;
}

size_t cStringLength(const char* text, size_t max) {
  if (!text) return 0;
  size_t n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

void copyCString(char* destination, size_t capacity, const char* source) {
  if (capacity == 0) return;
  // One byte is kept for the zero, so longer text is cut: capacity 4 keeps 3 characters. A null
  // source gives an empty string.
  size_t n = cStringLength(source, capacity - 1);
  for (size_t i = 0; i < n; ++i) destination[i] = source[i];
  destination[n] = 0;
}

int64_t wallMilliseconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonicNanoseconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void futexWait(volatile uint32_t* word, uint32_t expected, int64_t timeoutNs) {
  struct timespec ts {};
  struct timespec* limit = nullptr;
  if (timeoutNs >= 0) {
    ts.tv_sec = timeoutNs / 1000000000;
    ts.tv_nsec = timeoutNs % 1000000000;
    limit = &ts;
  }
  int saved = errno;
  // The result is dropped: a wake, a timeout, a signal and a word that had already changed all
  // look alike, so callers must read the word again and work out the time left.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
  errno = saved;
}

void futexWakeAll(volatile uint32_t* word) {
  int saved = errno;
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
  errno = saved;
}

int32_t currentTid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

int32_t currentPid() { return static_cast<int32_t>(syscall(SYS_getpid)); }

namespace {

// 0: not tried yet, 1: the kernel reads our memory, 2: the pipe fallback.
volatile int gCopyMode = 0;
int gCopyPipe[2] = {-1, -1};
volatile uint32_t gPipeBusy = 0;

int copyThroughKernel(const void* source, void* destination, size_t length) {
  struct iovec local {
    destination, length
  };
  struct iovec remote {
    const_cast<void*>(source), length
  };
  ssize_t n = process_vm_readv(currentPid(), &local, 1, &remote, 1, 0);
  // A partial read counts as failure, though the destination may already hold some of the bytes.
  // Only -2, the call itself being refused, leads to the pipe; an unmapped source gives -1.
  if (n == static_cast<ssize_t>(length)) return 0;
  return n < 0 && (errno == ENOSYS || errno == EPERM) ? -2 : -1;
}

// write() reports EFAULT for an unmapped source instead of faulting; the bytes then come back
// out of the pipe. One copy at a time (a busy pipe reports failure rather than wait).
int copyThroughPipe(const void* source, void* destination, size_t length) {
  // The limit keeps a copy within what an empty pipe takes in one write and what sink can hold, so
  // larger copies fail in this mode.
  if (gCopyPipe[1] < 0 || length > 4096) return -1;
  if (__atomic_exchange_n(&gPipeBusy, 1u, __ATOMIC_ACQUIRE)) return -1;
  int result = -1;
  ssize_t n = write(gCopyPipe[1], source, length);
  if (n == static_cast<ssize_t>(length)) {
    ssize_t got = read(gCopyPipe[0], destination, length);
    result = got == static_cast<ssize_t>(length) ? 0 : -1;
  } else if (n > 0) {
    // Bytes of a partial write have to be drained, or the next copy would read them as its own.
    char sink[4096];
    (void)!read(gCopyPipe[0], sink, static_cast<size_t>(n));
  }
  __atomic_store_n(&gPipeBusy, 0u, __ATOMIC_RELEASE);
  return result;
}

}  // namespace

}  // namespace fennic::raw

int fnc_mach_memcpy(const void* source, void* destination, size_t length) {
  using namespace fennic::raw;
  if (length == 0) return 0;
  int saved = errno;
  int result;
  if (gCopyMode != 2) {
    result = copyThroughKernel(source, destination, length);
    if (result == -2) {
      gCopyMode = 2;
      result = copyThroughPipe(source, destination, length);
    } else {
      gCopyMode = 1;
    }
  } else {
    result = copyThroughPipe(source, destination, length);
  }
  errno = saved;
  return result == 0 ? 0 : -1;
}

void fnc_mach_memcpy_prepare() {
  using namespace fennic::raw;
  if (gCopyPipe[0] >= 0) return;
  int fds[2];
  // Non-blocking ends make a full or empty pipe return an error instead of hanging a signal
  // handler.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    gCopyPipe[0] = fds[0];
    gCopyPipe[1] = fds[1];
  }
}
