// A temporary folder for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/fs/FileSystem.h"

namespace platform::fs::testing {

inline std::string makeTempDir(const std::string& parent) {
  std::string pattern = appendingPathComponent(parent, "agfs-XXXXXX");
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

class TempDir {
 public:
  explicit TempDir(const std::string& parent = ::testing::TempDir()) : path_(makeTempDir(parent)) {}
  ~TempDir() {
    if (!path_.empty()) (void)removeItem(path_);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return appendingPathComponent(path_, name); }

 private:
  std::string path_;
};

inline void writeText(const std::string& path, std::string_view text, mode_t mode = 0644) {
  ASSERT_TRUE(writeFileAtomically(path, text, mode).ok()) << path;
}

// The permission bits of what stands at path (not following a link), -1 when nothing does.
inline mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

inline std::string readText(const std::string& path) {
  auto r = readFile(path);
  return r.ok() ? r.value() : std::string("<unreadable>");
}

}  // namespace platform::fs::testing
