// File-manager helpers: a folder made by force, the size of a tree, the sizes of file systems.
//
// Paths are used as given; "the file system of /" and "of the home folder" are those of the root
// directory R and of the effective user's home under it (platform/root).
//
// Thread-safety: every function is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Value.h"

class DornFileManager {
 public:
  // Success when a folder already exists at path. Anything else there (a file, a symbolic link) is
  // removed first (a failed removal is the error); then the folder is made with its parents.
  static platform::Status createDirectoryByForceAtPath(const std::string& path);
  // The folder's own size plus the sizes of everything below it (symbolic links are not followed;
  // unreadable folders count with their own size only). isEmpty, when given, says whether nothing
  // is below it.
  static uint64_t sizeOfDirectoryAtPath(const std::string& path, bool* isEmpty = nullptr);
  // Total and free (available to the user) bytes; nothing on error.
  static std::optional<uint64_t> rootFileSystemTotalSize();
  static std::optional<uint64_t> rootFileSystemFreeSize();
  static std::optional<uint64_t> userFileSystemTotalSize();
  static std::optional<uint64_t> userFileSystemFreeSize();
};
