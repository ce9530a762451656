// Building blocks that are safe inside a signal handler: every function here uses only plain
// system calls, no allocation, no lock, no locale and no stdio. They write decimal and hexadecimal
// numbers and hex-encoded bytes into a fixed buffer that is flushed to a file descriptor, wait on
// and wake futexes, read the clocks and copy from this process's memory without ever faulting.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fennic::raw {

// A fixed buffer in front of a file descriptor. Writes that do not fit flush first; a failed
// write() marks the writer failed and later output is dropped.
struct SafeWriter {
  int fd = -1;
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  bool failed = false;

  void put(const char* text, size_t length);
  void put(const char* text);  // up to the terminating zero
  void putChar(char c);
  void putDec(int64_t value);
  void putUDec(uint64_t value);
  // Lower-case digits without leading zeros and without "0x" ("0" for zero).
  void putHex(uint64_t value);
  // "0x" and exactly 16 lower-case digits.
  void putAddress(uint64_t value);
  // Each byte as two lower-case hexadecimal digits ("-" for no bytes, so a field is never empty).
  void putHexBytes(const void* bytes, size_t length);
  bool flush();
};

// Writes all of the bytes, retrying after EINTR and short writes.
bool writeAll(int fd, const char* bytes, size_t length);
// Writes the text to stderr in one call where possible.
void writeStderr(const char* text);

// Formats value into out (at least 21 bytes), returns the length.
size_t formatUDec(uint64_t value, char* out);

size_t cStringLength(const char* text, size_t max);
void copyCString(char* destination, size_t capacity, const char* source);

// Milliseconds since 1970 (wall clock) and nanoseconds of the monotonic clock.
int64_t wallMilliseconds();
int64_t monotonicNanoseconds();

// Futex wait on *word while it holds expected, for at most timeoutNs (negative: no limit).
void futexWait(volatile uint32_t* word, uint32_t expected, int64_t timeoutNs);
void futexWakeAll(volatile uint32_t* word);

// The calling thread's id and the process id, straight from the kernel.
int32_t currentTid();
int32_t currentPid();

}  // namespace fennic::raw

// Copies length bytes of this process's memory at source into destination; 0 on success, -1
// when any byte of the source is not mapped (the copy then never faults).
int fnc_mach_memcpy(const void* source, void* destination, size_t length);
// Makes the fallback of fnc_mach_memcpy ready (a pipe) for systems that refuse reading one's own
// memory through the kernel. Called once at install, outside any signal handler.
void fnc_mach_memcpy_prepare();
