// The cloud MD5 of a file as text.
#pragma once

#include <optional>
#include <string>

class CloudMd5Calculator {
 public:
  // 32 lower-case hex digits, or none for an empty path or a file that cannot be read.
  static std::optional<std::string> getFileCloudMd5(const std::string& path);
  // The cloud MD5 of the open regular file fd (read through the descriptor, whatever its path
  // names now), whose whole-file MD5 md5 is already known: that is its cloud MD5 unless the file
  // is large enough for the sub-MD5 and is a PE image.
  static std::optional<std::string> getOpenFileCloudMd5(int fd, const std::string& md5);
};
