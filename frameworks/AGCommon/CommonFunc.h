// File helpers of the shared framework.
#pragma once

#include <optional>
#include <string>

class CommonFunc {
 public:
  // The MD5 of the file's contents as 32 lower-case hexadecimal digits, or none when it cannot be
  // read (missing, a folder, unreadable).
  static std::optional<std::string> getFileMd5WithPath(const std::string& path);
  // Moves source to destination (a copy then removal across file systems); an existing destination
  // is replaced only when replaceExist is true. True on success.
  static bool moveFileAtPath(const std::string& source, const std::string& destination, bool replaceExist);
  // Whether a scan error code is critical (no engine reports one).
  static bool isCriticalError(int64_t errorCode);
};

// Whether parent is a parent folder of path, compared by whole path components ("/a/b" is a parent
// of "/a/b/c" but not of "/a/bc" nor of itself).
bool isParentPath(const std::string& parent, const std::string& path);
