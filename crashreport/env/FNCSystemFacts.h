// Where the SDK's environment facts come from: the kernel, the system's own files and the process.
//
// FNCSystemFacts is a small facade over those sources; system() reads the running machine
// (uname(2), statvfs(3), sysconf(3), getrusage(2), dl_iterate_phdr(3), the environment and files
// such as "/etc/debian_version", "/proc/stat", "/proc/self/status" and the DMI attributes under
// "/sys/devices/virtual/dmi/id"). A test hands FNCDevice a subclass with canned answers instead.
//
// The machine's own files are read at their real paths (they are not paths of this system, so the
// root directory of platform/root does not apply to them); the user's home folder is the one below
// the root ("<R>/home/<name>").
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fennic {

struct FNCKernelName {
  std::string release;  // uname -r
  std::string machine;  // uname -m
  std::string nodeName;  // uname -n
};

struct FNCFileSystemSizes {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;  // available to an unprivileged user
};

struct FNCProcessTimes {
  int64_t userSeconds = 0;    // whole seconds
  int64_t systemSeconds = 0;  // whole seconds
};

class FNCSystemFacts {
 public:
  virtual ~FNCSystemFacts() = default;
  // The running machine's facts (one shared object).
  static std::shared_ptr<FNCSystemFacts> system();

  // The whole content of a file; nothing when it cannot be read.
  virtual std::optional<std::string> readSystemFile(const std::string& path) const;
  // The target of a symbolic link; nothing when it is not one.
  virtual std::optional<std::string> readLink(const std::string& path) const;
  virtual std::optional<FNCKernelName> kernelName() const;
  // The sizes of the file system that holds path; nothing when it cannot be asked.
  virtual std::optional<FNCFileSystemSizes> fileSystemSizes(const std::string& path) const;
  // Physical memory in bytes (0 when unknown).
  virtual uint64_t physicalMemory() const;
  virtual uint64_t pageSize() const;
  // An environment variable; nothing when unset.
  virtual std::optional<std::string> environment(const std::string& name) const;
  // The paths of the images loaded into this process, the main program first.
  virtual std::vector<std::string> loadedImagePaths() const;
  // The effective user's home folder below the root.
  virtual std::string homeFolder() const;
  virtual std::optional<FNCProcessTimes> processTimes() const;
  virtual pid_t parentProcessId() const;
};

}  // namespace fennic
