#include "platform/testing/Testing.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/testing/TempFolder.h"

namespace platform::testing {

char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything, spaces and parentheses included: the state follows
  // the last ')'.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

std::optional<size_t> bytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#else
  // A sanitizer's allocator (this file may be built without one while the test program has it)
  // answers the C library's question with zeros: the counts are then not known.
  struct mallinfo2 m = ::mallinfo2();
  if (m.uordblks + m.hblkhd == 0) return std::nullopt;
  return m.uordblks + m.hblkhd;
#endif
}

int poolComputingWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  return std::max(4, usable > 0 ? usable : int(std::thread::hardware_concurrency()));
}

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
