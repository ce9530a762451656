// Owned file descriptors and the small I/O loops every module needs around them.
//
// Writes never raise SIGPIPE, even in a program that did not ignore it: a write to a pipe whose
// reader is gone fails with EPIPE instead of killing the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::fs {

// A file descriptor closed on destruction. Move-only; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership and returns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data, retrying on EINTR and short writes. Returns 0 or the errno of the failure
// (EPIPE when the reading end is closed; SIGPIPE is never delivered for it).
int writeAll(int fd, const void* data, size_t size);
inline int writeAll(int fd, std::string_view data) { return writeAll(fd, data.data(), data.size()); }

// Reads until end of file, appending to out. Returns 0 or the errno of the failure.
int readAll(int fd, std::string& out);

}  // namespace platform::fs
