/*
 * Answers questions about the machine and the process by asking the kernel, the C library and the
 * loader anew on each call. The object from system() is shared, and its methods keep no results
 * between calls. Most failures come back as nothing, so callers can tell them from an empty value;
 * the memory figures use a number instead.
 */
#include "crashreport/env/FNCSystemFacts.h"

#include <link.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs/FileSystem.h"
#include "platform/root/Root.h"
#include "platform/proc/self/SelfExecutable.h"

namespace fennic {

std::shared_ptr<FNCSystemFacts> FNCSystemFacts::system() {
  static const auto facts = std::make_shared<FNCSystemFacts>();
  return facts;
}

std::optional<std::string> FNCSystemFacts::readSystemFile(const std::string& path) const {
  auto r = platform::fs::readFile(path);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value());
}

std::optional<std::string> FNCSystemFacts::readLink(const std::string& path) const {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without notice and adds no terminator, so a completely filled
  // buffer is treated as a failure.
  if (n <= 0 || size_t(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, size_t(n));
}

std::optional<FNCKernelName> FNCSystemFacts::kernelName() const {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return FNCKernelName{u.release, u.machine, u.nodename};
}

std::optional<FNCFileSystemSizes> FNCSystemFacts::fileSystemSizes(const std::string& path) const {
  struct statvfs s{};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  // Block counts are in fragment units: 1000 blocks of 4096 give 4096000 bytes. The block size
  // stands in when the fragment size is reported as 0.
  const uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
  return FNCFileSystemSizes{uint64_t(s.f_blocks) * unit, uint64_t(s.f_bavail) * unit};
}

uint64_t FNCSystemFacts::physicalMemory() const {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  // 0 means the page count is unknown.
  return pages > 0 ? uint64_t(pages) * pageSize() : 0;
}

uint64_t FNCSystemFacts::pageSize() const {
  long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? uint64_t(size) : 4096;
}

std::optional<std::string> FNCSystemFacts::environment(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  // A variable set to the empty text is returned as "", distinct from one that is not set.
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> FNCSystemFacts::loadedImagePaths() const {
  std::vector<std::string> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // The callback captures nothing, since the loader takes a plain function pointer; the list
        // travels through data.
        auto* list = static_cast<std::vector<std::string>*>(data);
        // The main program has no name of its own in the loader's list.
        if (list->empty() && (!info->dlpi_name || !*info->dlpi_name)) {
          list->emplace_back(platform::proc::selfExecutable().value_or(std::string()));
        } else {
          list->emplace_back(info->dlpi_name ? info->dlpi_name : "");
        }
        // A non-zero result would end the walk early.
        return 0;
      },
      &out);
  return out;
}

std::string FNCSystemFacts::homeFolder() const {
  return platform::root::homeOf(platform::root::effectiveUserName());
}

std::optional<FNCProcessTimes> FNCSystemFacts::processTimes() const {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
  // Whole seconds only: 1.9 seconds of user time is reported as 1.
  return FNCProcessTimes{int64_t(u.ru_utime.tv_sec), int64_t(u.ru_stime.tv_sec)};
}

// Once the parent exits, this is the id of the process that adopted this one.
pid_t FNCSystemFacts::parentProcessId() const { return ::getppid(); }

}  // namespace fennic
