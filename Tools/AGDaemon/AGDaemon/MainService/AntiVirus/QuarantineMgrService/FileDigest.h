// MD5 of file contents as 32 lower-case hexadecimal digits (the digest that names and checks the
// quarantine's stored files).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct evp_md_ctx_st;

class FileDigest {
 public:
  // A background digest takes its input on a thread of its own (update() only copies the bytes),
  // so that digesting runs alongside the caller's other work on the same data. After hexFinal()
  // it digests inline. Not for use by several threads at once.
  enum class Mode { Inline, Background };
  explicit FileDigest(Mode mode = Mode::Inline);
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  void update(const void* data, size_t size);
  // The hex digest of everything fed so far; the object starts afresh afterwards.
  std::string hexFinal();

  // The MD5 of what fd holds from offset 0 to its end (read with pread; the file offset is not
  // used). None on a read error.
  static std::optional<std::string> ofDescriptor(int fd);
  // The MD5 of the regular file at path (a symbolic link in the last component is not followed).
  static std::optional<std::string> ofFile(const std::string& path);

 private:
  void hand(std::vector<uint8_t> piece);
  void work();

  evp_md_ctx_st* ctx_;
  // Background mode.
  bool background_ = false;
  std::vector<uint8_t> current_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> pieces_;
  bool finishing_ = false;
  std::thread worker_;
};
