// File status questions of the daemon's native scanning code. All operations are static and answer
// booleans (1 or 0).
#pragma once

#include <cstdint>

class CUtilFile {
public:
  CUtilFile() = default;
  ~CUtilFile() = default;

  // Copies path into out (only when it fits, NUL included) and cuts it at the last '/'; false for a
  // null argument, n == 0, a path that does not fit, or a path without '/'.
  static bool GetDirName(const char* path, char* out, unsigned n);
  // Removes the file; false for a null path or failure.
  static bool DeleteFile(const char* path);
  // True for a null path, when the path's own status (links not followed) cannot be read, or when
  // any execute bit is set.
  static bool IsExecFile(const char* path);
  // True when the path itself (links not followed) is a regular file whose size is not 0.
  static bool IsNormalFile(const char* path);
  // True when the path exists.
  static bool IsExsitFile(const char* path);
  // size = 0, then the size from the path's status (links followed); false for null or failure.
  static bool GetFileSize(const char* path, uint64_t& size);
};
