// Which entries are worth handing to an engine.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

class FileTypeUtil {
 public:
  // The first four bytes of a Mach-O image, read as a little-endian 32-bit number.
  static constexpr uint32_t g_signature_MACOS32_LE = 0xfeedface;
  static constexpr uint32_t g_signature_MACOS32_BE = 0xcefaedfe;
  static constexpr uint32_t g_signature_MACOS64_LE = 0xfeedfacf;
  static constexpr uint32_t g_signature_MACOS64_BE = 0xcffaedfe;

  // A file to scan: its status (symbolic links followed) can be read, it is a regular file, its
  // size is not 0, and a file with a positive size occupies at least one block on disk.
  static bool isNormalFileWithFilPath(const std::string& path);
  // The same judged from a status already read.
  static bool isNormalFileStatus(const struct stat& status);
  // The status can be read, the size is not 0, and some execute permission bit is set.
  static bool isExecutableFileForSomeUser(const std::string& path);
  // The file starts with one of the four Mach-O signatures.
  static bool isMacOFile(const std::string& path);
  // Up to `length` bytes from the start of the file (fewer when it is shorter or unreadable).
  static std::string readFile(const std::string& path, size_t length);
};
