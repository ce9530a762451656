// The cloud MD5 of a file as text.
#pragma once

#include <optional>
#include <string>

class CloudMd5Calculator {
 public:
  // 32 lower-case hex digits, or none for an empty path or a file that cannot be read.
  static std::optional<std::string> getFileCloudMd5(const std::string& path);
};
