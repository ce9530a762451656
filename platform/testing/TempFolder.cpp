/*
 * Builds the per-test folder and the file reads and writes that report their own failures through
 * googletest. A TempDir keeps the path mkdtemp made and removes it in its destructor; an empty
 * path means creation failed, and then nothing is removed. writeFile goes through makeFolders
 * first, so a test may name a nested path directly, and failure() turns an errno into the message
 * readFile and writeFile attach to the running test.
 */
#include "platform/testing/TempFolder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs/FileSystem.h"

namespace platform::testing {

std::string temporaryParent() {
  const char* base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return base && *base ? std::string(base) : std::string("/tmp");
}

std::string makeTempFolder(std::string_view prefix, const std::string& parent) {
  std::string pattern = platform::fs::appendingPathComponent(parent, std::string(prefix) + "-XXXXXX");
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer; afterwards pattern holds the real path.
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)platform::fs::removeItem(path_);  // what a test leaves behind is only clutter
}

std::string TempDir::operator/(std::string_view name) const { return platform::fs::appendingPathComponent(path_, name); }

std::string TempDir::write(std::string_view name, const std::vector<uint8_t>& bytes) const {
  std::string path = *this / name;
  writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return path;
}

namespace {

std::string failure(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

// Makes folder and the folders above it that are missing (0755); 0 or the errno of the failure.
int makeFolders(const std::string& folder) {
  if (folder.empty()) return 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first: for "t/a/b" with only "t" present, the recursion makes "t/a" before this
    // call makes "t/a/b". The slash > 0 test ends the climb below the root.
    if (int error = makeFolders(folder.substr(0, slash))) return error;
  }
  // EEXIST counts as success because another thread or process may have made the folder since the
  // stat above.
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << failure("cannot open", path, errno);
    return {};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << failure("cannot read", path, errno);
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

bool writeFile(const std::string& path, std::string_view data, mode_t mode) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (int error = makeFolders(folder)) {
      ADD_FAILURE() << failure("cannot make the folder", folder, error) << " for " << path;
      return false;
    }
  }
  bool created = true;
  // O_EXCL tells whether this call created the file; only then is the mode set, so a file that
  // existed keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) {
    ADD_FAILURE() << failure("cannot open for writing", path, errno);
    return false;
  }
  if (created && ::fchmod(fd, mode) != 0) {  // the mode asked for, whatever the umask
    ADD_FAILURE() << failure("cannot set the mode of", path, errno);
    ::close(fd);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      ADD_FAILURE() << failure("cannot write", path, n < 0 ? errno : EIO);
      ::close(fd);
      return false;
    }
    // write may take fewer bytes than offered; the loop resumes behind those already written.
    done += size_t(n);
  }
  // Some filesystems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    ADD_FAILURE() << failure("cannot close", path, errno);
    return false;
  }
  return true;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // The mask leaves at most 07777, so mode_t(-1) cannot be mistaken for a real mode.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

}  // namespace platform::testing
