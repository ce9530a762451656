// The paths this daemon reported as detections (scan tasks and real-time protection), so that a
// request from a client to quarantine a path (message 102) is honoured only for a path the daemon
// itself found malicious. Entries are dropped once the path is quarantined.
//
// Paths are compared in their textual canonical form (absolute, "//", "." and ".." collapsed).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class AGDetectionRegistry {
 public:
  // Remembers a detection; md5 is the cloud MD5 it carries (may be empty). A new detection of the
  // same path replaces the old one. The registry keeps at most kMaxEntries, dropping the oldest.
  void recordDetection(const std::string& path, const std::string& md5);
  // True when path was reported and, when the detection carried an md5, with that same md5.
  bool isDetection(const std::string& path, const std::string& md5) const;
  // The md5 recorded with path's detection (empty when it carried none); none when path is not a
  // detection.
  std::optional<std::string> recordedMd5(const std::string& path) const;
  void forget(const std::string& path);
  size_t size() const;

  static constexpr size_t kMaxEntries = 100000;

 private:
  static std::string key(const std::string& path);
  struct Entry {
    std::string md5;
    uint64_t sequence = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t nextSequence_ = 0;
};
