// Reading process facts from a procfs tree.
//
// The tree defaults to the kernel's ("/proc"); tests point it at a fixture folder laid out the
// same way (<root>/<pid>/stat, status, exe, comm). Every read is of one pid at the moment of the
// call: a process can exit between two calls, so each answer stands alone (none when the pid is
// gone or the file cannot be read, e.g. another user's exe link without privilege).
//
// Thread-safety: const methods, safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/Value.h"

namespace platform::proc {

// Identity of a process, as the kernel reports it.
struct Identity {
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  gid_t realGid = 0;
  gid_t effectiveGid = 0;
  pid_t sessionId = 0;
  pid_t parentPid = 0;
  bool operator==(const Identity&) const = default;
};

// Which file a descriptor or a path is: the device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One row of the process table.
struct ProcessExecutable {
  pid_t pid = 0;
  std::string path;
  bool operator==(const ProcessExecutable&) const = default;
};

struct ProcessRecord {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;               // effective user id
  std::string name;            // see ProcFs::name; empty when unknown
  std::string path;            // see ProcFs::path; empty when unknown
  uint64_t residentSize = 0;   // bytes
  uint64_t virtualSize = 0;    // bytes
  int32_t threadCount = 0;
  int64_t cpuTime = 0;         // user + system time, microseconds
  uint64_t startTime = 0;      // see ProcFs::startTime
  bool operator==(const ProcessRecord&) const = default;
};

// Fields of <root>/<pid>/stat that the table uses. The command field may hold any bytes (spaces,
// parentheses); it is delimited by the first '(' and the last ')'.
struct StatLine {
  pid_t pid = 0;
  std::string command;        // field 2 without its parentheses
  char state = 0;             // field 3
  pid_t ppid = 0;             // field 4
  pid_t sessionId = 0;        // field 6
  uint64_t userTicks = 0;     // field 14
  uint64_t systemTicks = 0;   // field 15
  int32_t threadCount = 0;    // field 20
  uint64_t startTime = 0;     // field 22, clock ticks since boot
  uint64_t virtualSize = 0;   // field 23, bytes
  int64_t residentPages = 0;  // field 24
};
// Parses one stat line; none when it is malformed.
std::optional<StatLine> parseStatLine(const std::string& text);

// One line of <root>/<pid>/maps: a range of the process's memory and what is mapped there.
struct Mapping {
  uint64_t start = 0, end = 0;  // [start, end)
  std::string permissions;      // "r-xp"
  uint64_t offset = 0;
  uint64_t device = 0;          // as st_dev encodes it (makedev of the line's major:minor)
  uint64_t inode = 0;           // 0 for memory that is no file's
  std::string path;             // the file's path, "[vdso]" and the like, or empty (anonymous)
  bool deleted = false;         // the kernel marked the path " (deleted)" (removed from it)
  bool executable() const { return permissions.size() > 2 && permissions[2] == 'x'; }
  // "<start>-<end>" in lower-case hexadecimal, the entry's name under <pid>/map_files.
  std::string rangeName() const;
};
// Parses one maps line; none when it is malformed. A path keeps every byte after the inode's field
// but the separating spaces (it may contain spaces itself).
std::optional<Mapping> parseMapsLine(std::string_view line);
// Parses the text of a maps file. None when a line is malformed.
std::optional<std::vector<Mapping>> parseMappings(std::string_view text);

// What the kernel says of who may reach into a process (see ProcFs::guard).
struct Guard {
  // The owner of <root>/<pid>/status: the kernel gives a non-dumpable process's files to root (and
  // a dumpable one's to its effective user), so another process of a non-root user may attach to
  // it, read and write its memory or take its descriptors (pidfd_getfd) unless this is 0.
  uid_t entriesOwner = 0;
  pid_t tracer = 0;  // status "TracerPid:", 0 when none
  // status "Seccomp:" (0 none, 1 strict, 2 filters) and "Seccomp_filters:" (how many); -1 when the
  // kernel does not say (no such line).
  int seccompMode = -1;
  int seccompFilters = -1;
  bool operator==(const Guard&) const = default;
};

// Whether a process lives in the same user and pid namespaces as the process that asks.
enum class NamespaceCheck { Same, Other, Gone };

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc");
  const std::string& root() const { return root_; }

  // The executable path: the target of the exe link. A program whose file was removed or replaced
  // while running keeps the kernel's " (deleted)" suffix here.
  std::optional<std::string> path(pid_t pid) const;
  // The process name: the last component of the executable path (without a " (deleted)" suffix),
  // or the kernel's command name (comm, at most 15 bytes) when the exe link cannot be read
  // (kernel threads, other users' processes without privilege).
  std::optional<std::string> name(pid_t pid) const;
  // The start time in clock ticks since boot (stat field 22). With the pid it identifies one
  // process: a recycled pid has a later start time.
  std::optional<uint64_t> startTime(pid_t pid) const;
  // Real and effective user and group ids (status "Uid:" and "Gid:"), session and parent.
  std::optional<Identity> identity(pid_t pid) const;
  // One record of the table for pid.
  std::optional<ProcessRecord> record(pid_t pid) const;
  // The pid of the process tracing pid (status "TracerPid:"), 0 when none.
  std::optional<pid_t> tracerPid(pid_t pid) const;
  // The owner of the process's entries, its tracer and its seccomp state, from one open
  // <pid>/status (which anyone may read): its owner and its text; none when it is gone.
  std::optional<Guard> guard(pid_t pid) const;
  // The environment the process started with ("NAME=value" entries of <pid>/environ). Fails with
  // the errno of the read (EACCES for another user's or a non-dumpable process without
  // privilege), or EFBIG when it is larger than maxBytes.
  Result<std::vector<std::string>> environment(pid_t pid, size_t maxBytes = size_t(4) << 20) const;
  // The device and inode of the file the process executes (the target of <pid>/exe).
  std::optional<FileIdentity> executableIdentity(pid_t pid) const;
  // What the process has mapped (<pid>/maps), in address order. Fails with the errno of the read
  // (EACCES for a non-dumpable or another user's process without privilege, ESRCH/ENOENT when it
  // is gone), or EFBIG past maxBytes.
  Result<std::vector<Mapping>> mappings(pid_t pid, size_t maxBytes = size_t(16) << 20) const;
  // Of the given ranges of the process's memory ([start, end) each), the first that holds an
  // anonymous page, in memory or swapped out (a page that is no file's), by index; none when no
  // range does. For a private file mapping such pages are private copies of the file's pages, made
  // by a write into them (the process's own, or a tracer's); a file's own pages do not count, dirty
  // in the page cache or not. Read from <pid>/pagemap, one entry for each page of the ranges only:
  // the kernel walks no other page of the process. Fails with the errno of the open or the read
  // (EACCES for a non-dumpable or another user's process without privilege, ESRCH/ENOENT when it
  // is gone), or EFBIG, before anything is read, when the ranges hold more than maxPages pages.
  Result<std::optional<size_t>> firstRangeWithAnonymousPages(
      pid_t pid, const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t maxPages = uint64_t(4) << 20) const;
  // The file a mapping of the process is of, through <pid>/map_files (which the kernel opens only
  // for a privileged reader); none when it cannot be reached that way.
  std::optional<struct stat> mappedFile(pid_t pid, const Mapping& mapping) const;
  // Whether pid shares the user and the pid namespace of the calling process (compared with
  // <root>/self). The namespace links are read where this process may (a privileged reader, or a
  // process of its own user that is dumpable); otherwise the kernel's public facts decide: the
  // depth of the pid's NSpid list and its uid and gid maps. Gone: the process is not there.
  NamespaceCheck sharesNamespaces(pid_t pid) const;
  // Every pid listed under root, ascending.
  std::vector<pid_t> pids() const;
  // Every process that still exists while the table is read, ascending by pid.
  std::vector<ProcessRecord> list() const;
  // The pid and executable path (see path()) of every process whose executable can be read,
  // ascending by pid: one link read per process, nothing else.
  std::vector<ProcessExecutable> executables() const;

 private:
  std::string pidDir(pid_t pid) const;
  Result<std::vector<Mapping>> readMappings(pid_t pid, const char* file, size_t maxBytes) const;
  std::string root_;
};

}  // namespace platform::proc
