#include "platform/testing/TempFolder.h"

#include <stdlib.h>

#include <cstdlib>

#include "platform/fs/FileSystem.h"

namespace platform::testing {

std::string temporaryParent() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? std::string(base) : std::string("/tmp");
}

std::string makeTempFolder(std::string_view prefix, const std::string& parent) {
  std::string pattern = platform::fs::appendingPathComponent(parent, std::string(prefix) + "-XXXXXX");
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)platform::fs::removeItem(path_);  // what a test leaves behind is only clutter
}

std::string TempDir::operator/(std::string_view name) const { return platform::fs::appendingPathComponent(path_, name); }

std::string TempDir::write(std::string_view name, const std::vector<uint8_t>& bytes) const {
  std::string path = *this / name;
  writeText(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return path;
}

void writeText(const std::string& path, std::string_view text, mode_t mode) {
  ASSERT_TRUE(platform::fs::writeFileAtomically(path, text, mode).ok()) << path;
}

std::string readText(const std::string& path) {
  auto r = platform::fs::readFile(path);
  return r.ok() ? r.value() : std::string("<unreadable>");
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

}  // namespace platform::testing
