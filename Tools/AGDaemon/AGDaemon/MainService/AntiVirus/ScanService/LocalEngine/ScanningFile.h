// One file to scan: its path and its cloud MD5, computed on first use and then kept.
//
// Thread-safety: the path is immutable; the cloud MD5 is guarded, so any thread may ask for it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ScanningFile {
 public:
  explicit ScanningFile(std::string filePath) : filePath_(std::move(filePath)) {}

  const std::string& filePath() const { return filePath_; }

  // The cloud MD5 (32 lower-case hex digits), computed on the first call and kept; none when it
  // cannot be computed (then the next call tries again).
  std::optional<std::string> getCloudMd5();
  // The same, but with seconds > 0.001 the computations of all files of the process are paced to
  // start at least `seconds` apart (the calling thread waits on the platform clock).
  std::optional<std::string> getCloudMd5WithInterval(double seconds);

  // The kept cloud MD5, empty until computed.
  std::string fileCloudMd5() const;

 private:
  const std::string filePath_;
  mutable std::mutex mutex_;
  std::string fileCloudMd5_;
};

using ScanningFileRef = std::shared_ptr<ScanningFile>;
