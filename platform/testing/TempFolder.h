// A temporary folder for one test, and the file helpers tests read and write files with.
//
// Folders are made with mkdtemp under the test's temporary folder (TMPDIR, else /tmp) or under a
// parent the test names (a test whose folder other users must reach names "/tmp"), so tests that
// run at the same time never share one.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

// The folder temporary folders go in: TMPDIR when set, else "/tmp".
std::string temporaryParent();
// A new folder "<parent>/<prefix>-XXXXXX" (mode 0700); empty when it cannot be made.
std::string makeTempFolder(std::string_view prefix = "agtest", const std::string& parent = temporaryParent());

class TempDir {
 public:
  explicit TempDir(const std::string& parent = temporaryParent(), std::string_view prefix = "agtest")
      : path_(makeTempFolder(prefix, parent)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;
  // Writes bytes as the file name of the folder (failing the test when it cannot); its path.
  std::string write(std::string_view name, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

// The whole content of the file at path. A file that cannot be read fails the test, the message
// naming the path and the error, and gives "".
std::string readFile(const std::string& path);
// Writes data as the whole content of the file at path, in place (opened, truncated, written,
// closed, as an editor saves), making its missing folders (0755) first; a file it creates gets
// mode exactly. A write that fails fails the test, the message naming the path and the error, and
// gives false.
bool writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// The permission bits of what stands at path (not following a link), -1 when nothing does.
mode_t modeOf(const std::string& path);

}  // namespace platform::testing
