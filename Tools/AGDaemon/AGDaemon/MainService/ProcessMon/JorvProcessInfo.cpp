/*
 * Lists the processes found under /proc as fixed-size records and answers whether a process or the
 * processor is 64-bit. A listing first takes the pids, then picks a way to sort, and each way ends
 * in the same routine that fills one record per pid. Sorting by pid needs no details, so it reads
 * just the processes it returns; sorting by size has to read the whole table first. The shared
 * state is two function-local statics, set on first use and not changed afterwards.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/ProcessMon/JorvProcessInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/fs/Fd.h"
#include "platform/proc/ProcFs.h"

namespace {

const platform::proc::ProcFs& procFs() {
  static const platform::proc::ProcFs fs("/proc");
  return fs;
}

// Asks uname because a 32-bit build can run on a 64-bit kernel; the pointer size is the fallback
// when uname fails.
bool kernelIs64Bit() {
  static const bool is64 = [] {
    utsname u{};
    if (::uname(&u) != 0) return sizeof(void*) == 8;
    std::string m = u.machine;
    return m == "x86_64" || m == "aarch64" || m == "ppc64" || m == "ppc64le" || m == "s390x" || m == "riscv64";
  }();
  return is64;
}

// 1 for a 64-bit ELF program, 0 for a 32-bit one, -1 when it cannot be read.
int elfClassOf(pid_t pid) {
  // The exe link leads to the program actually running, even if its file has since been replaced
  // or deleted.
  platform::fs::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  unsigned char ident[5] = {};
  if (::pread(fd.get(), ident, sizeof ident, 0) != ssize_t(sizeof ident)) return -1;
  // The literal is split because E is a hex digit: written in one piece, the escape would swallow
  // it.
  if (std::memcmp(ident, "\x7f" "ELF", 4) != 0) return -1;
  // Byte 4 of an ELF header is the class, where 2 means 64-bit.
  return ident[4] == 2 ? 1 : 0;
}

// Size must be at least 1, or size - 1 wraps around. Longer text is cut by bytes: a 100-byte field
// keeps 99 and the terminator.
void copyText(char* out, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string userNameOf(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  // The buffer doubles from 4096 bytes up to 1 MiB while the entry does not fit; past that, found
  // stays null and the result is "N/A".
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // Copied into a string because pw_name points into buf, which ends with this function.
  return found && found->pw_name ? std::string(found->pw_name) : std::string("N/A");
}

// Fills one record. If the process has ended since its pid was listed, the record keeps its pid,
// the user "N/A" and zeros.
void fillRecord(pid_t pid, JorvProcessRecord& r) {
  std::memset(&r, 0, sizeof r);
  r.pid = pid;
  auto record = procFs().record(pid);
  if (!record) {
    copyText(r.user, sizeof r.user, "N/A");
    return;
  }
  r.ppid = record->ppid;
  r.uid = record->uid;
  copyText(r.user, sizeof r.user, userNameOf(record->uid));
  copyText(r.path, sizeof r.path, record->path);
  // The name is the executable's file name; a process whose executable cannot be seen has none.
  copyText(r.name, sizeof r.name, record->path.empty() ? std::string() : record->name);
  // Without a visible path, as for a kernel thread, the kernel's own class is used. An unreadable
  // executable gives -1 and leaves the flag unset.
  int elf = record->path.empty() ? (kernelIs64Bit() ? 1 : 0) : elfClassOf(pid);
  if (elf == 1) r.flags |= kJorvFlag64Bit;
  r.residentSize = record->residentSize;
  r.virtualSize = record->virtualSize;
  r.threadCount = record->threadCount;
  r.cpuTime = record->cpuTime;
  r.sampleTime = std::chrono::duration_cast<std::chrono::microseconds>(
                     platform::clock::wallNow().time_since_epoch())
                     .count();
}

// The scratch array comes from calloc, so it must go back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Reads every process before sorting, since the largest cannot be known earlier: the top 2 of 300
// still cost 300 reads.
template <class Key>
int fillSortedBy(JorvKernelEntry* entries, JorvProcessRecord* records, int count, int tableSize, bool descending,
                 Key key) {
  if (tableSize <= 0) return 0;
  std::unique_ptr<JorvProcessRecord, FreeDeleter> scratch(
      static_cast<JorvProcessRecord*>(std::calloc(size_t(tableSize), sizeof(JorvProcessRecord))));
  if (!scratch) return 0;
  YdGetProcessAllInfo(entries, 0, tableSize, scratch.get());
  JorvProcessRecord* begin = scratch.get();
  // Each direction uses a strict comparison, so equal sizes count as ties and the stable sort
  // keeps their table order both ways.
  std::stable_sort(begin, begin + tableSize, [&](const JorvProcessRecord& a, const JorvProcessRecord& b) {
    return descending ? key(a) > key(b) : key(a) < key(b);
  });
  int n = std::clamp(count, 0, tableSize);
  std::memcpy(records, begin, size_t(n) * sizeof(JorvProcessRecord));
  return n;
}

}  // namespace

// Output starts at records[0] whatever first is: with first 5, entries[5] goes to records[0].
void YdGetProcessAllInfo(const JorvKernelEntry* entries, int first, int end, JorvProcessRecord* records) {
  for (int i = first; i < end; ++i) fillRecord(entries[i].pid, records[i - first]);
}

int YdGetProcessInfoByPid(JorvKernelEntry* entries, JorvProcessRecord* records, int count, int tableSize,
                          bool descending) {
  // Reorders the caller's entries in place; afterwards just the first n processes are read.
  std::sort(entries, entries + tableSize, [descending](const JorvKernelEntry& a, const JorvKernelEntry& b) {
    return descending ? a.pid > b.pid : a.pid < b.pid;
  });
  int n = std::clamp(count, 0, tableSize);
  YdGetProcessAllInfo(entries, 0, n, records);
  return n;
}

int YdGetProcessInfoByResident(JorvKernelEntry* entries, JorvProcessRecord* records, int count, int tableSize,
                               bool descending) {
  return fillSortedBy(entries, records, count, tableSize, descending,
                      [](const JorvProcessRecord& r) { return r.residentSize; });
}

int YdGetProcessInfoByVirtual(JorvKernelEntry* entries, JorvProcessRecord* records, int count, int tableSize,
                              bool descending) {
  return fillSortedBy(entries, records, count, tableSize, descending,
                      [](const JorvProcessRecord& r) { return r.virtualSize; });
}

int JorvGetProcessInfo(int sortKind, int count, bool descending, JorvProcessRecord** records) {
  if (!records) return -1;
  *records = nullptr;
  // The list of pids carries no error, so this probe is what turns an unreadable /proc into -1
  // instead of an empty table.
  if (DIR* d = ::opendir(procFs().root().c_str())) {
    ::closedir(d);
  } else {
    return -1;
  }
  std::vector<pid_t> pids = procFs().pids();
  std::vector<JorvKernelEntry> entries;
  entries.reserve(pids.size());
  for (pid_t p : pids) entries.push_back({p});
  const int tableSize = int(entries.size());
  // Every process when count is 0 or above the table; the array holds what is returned.
  const int wanted = count <= 0 ? tableSize : std::min(count, tableSize);
  // At least one element, because calloc of zero may return null, which would be taken for a
  // failure.
  auto* out = static_cast<JorvProcessRecord*>(std::calloc(size_t(std::max(wanted, 1)), sizeof(JorvProcessRecord)));
  if (!out) return -1;
  int filled = 0;
  switch (sortKind) {
    case kJorvSortByPid:
      filled = YdGetProcessInfoByPid(entries.data(), out, wanted, tableSize, descending);
      break;
    case kJorvSortByResident:
      filled = YdGetProcessInfoByResident(entries.data(), out, wanted, tableSize, descending);
      break;
    case kJorvSortByVirtual:
      filled = YdGetProcessInfoByVirtual(entries.data(), out, wanted, tableSize, descending);
      break;
    default:
      // Table order ignores the descending flag.
      YdGetProcessAllInfo(entries.data(), 0, wanted, out);
      filled = wanted;
      break;
  }
  *records = out;
  return filled;
}

int JorvCheckProcess64bit(pid_t pid) {
  // The start time is checked first so that a pid that does not exist gives -1 and not the
  // kernel's class.
  if (pid <= 0 || !procFs().startTime(pid)) return -1;
  if (!procFs().path(pid)) return kernelIs64Bit() ? 1 : 0;
  int elf = elfClassOf(pid);
  return elf < 0 ? -1 : elf;
}

int IsHardware64bitCapable() {
  utsname u{};
  // Answered from uname because cpuinfo on aarch64 has no "flags" line.
  if (::uname(&u) == 0 && (std::string(u.machine) == "aarch64")) return 1;
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) return -1;
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // The first flags line decides. Padding it with spaces makes lm match as a whole word, even at
    // the end of the line, and not inside lahf_lm.
    if (line.rfind("flags", 0) != 0) continue;
    // "lm": long mode, the processor runs 64-bit code.
    return (" " + line + " ").find(" lm ") != std::string::npos ? 1 : 0;
  }
  return -1;
}
