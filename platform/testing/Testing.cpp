#include "platform/testing/Testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/testing/TempFolder.h"

namespace platform::testing {
namespace {

bool makeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash))) return false;
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    hadPrevious_ = true;
    previous_ = old;
  }
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (hadPrevious_) ::setenv("TZ", previous_.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

bool writeFile(const std::string& path, std::string_view data, mode_t mode) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += size_t(n);
  }
  return ::close(fd) == 0;
}

ProgramCopy::ProgramCopy(const std::string& program) {
  folder_ = makeTempFolder("agprogram", "/tmp");  // everyone may enter /tmp, whatever TMPDIR says
  if (folder_.empty()) return;
  ::chmod(folder_.c_str(), 0755);
  std::string name = program.substr(program.find_last_of('/') + 1);
  std::string copy = folder_ + "/" + name;
  std::string bytes = readFile(program);
  if (bytes.empty() || !writeFile(copy, bytes, 0755) || ::chmod(copy.c_str(), 0755) != 0) return;
  path_ = copy;
}

ProgramCopy::~ProgramCopy() {
  if (folder_.empty()) return;
  std::string name = path_.empty() ? std::string() : path_.substr(path_.find_last_of('/') + 1);
  if (!name.empty()) ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
}

}  // namespace platform::testing
