/*
 * Turns the text files and links of a procfs tree rooted at root_ into typed facts about
 * processes. The query methods build a path from the pid, read it and hand the text to small
 * parsers; those for stat and maps lines accept a line whole or reject it, so no half-filled value
 * gets out. Process data is read afresh on each call, so two calls about one pid may see different
 * processes if the pid was reused, and the start time tells them apart. Queries returning an
 * optional give none on failure, while those returning a Result carry an errno.
 */
#include "platform/proc/ProcFs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/fs/Fd.h"
#include "platform/fs/FileSystem.h"

namespace platform::proc {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> readSmallFile(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  if (fs::readAll(fd.get(), text) != 0) return std::nullopt;
  return text;
}

// The whole text must be the number: "12" parses, while "12x", " 12" and "+12" fail, as does a
// value too large for T or a minus sign when T is unsigned.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs of separators count as one, so there are no empty parts: "\t0\t0" gives two. The parts are
// views into text, which must outlive them.
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

// The values of a "Key:\tv1\tv2..." line of a status file.
std::optional<std::vector<std::string_view>> statusField(std::string_view status, std::string_view key) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    // The colon must follow the key directly; otherwise "Seccomp" would also match a
    // "Seccomp_filters:" line.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':')
      return splitSpaces(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

long clockTicksPerSecond() {
  static const long ticks = [] {
    // sysconf returns -1 on failure. The fallback keeps the value above zero, which matters
    // because record divides by it.
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

long pageSize() {
  static const long size = [] {
    long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? s : 4096;
  }();
  return size;
}

}  // namespace

namespace {

// As parseNumber, in base 16 and without a prefix: "1f" gives 31, "0x1f" fails.
template <class T>
bool parseHex(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The next field of a maps line: up to the next space, spaces after it skipped.
std::string_view nextField(std::string_view& rest) {
  size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  // When no space is left, rest becomes empty and later calls return empty fields, which the
  // number parsers reject. A truncated line therefore fails instead of yielding zeros.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return field;
}

Error posixError(int err) { return Error::withDescription("NSPOSIXErrorDomain", err, std::strerror(err)); }

// The whole of a procfs file through one descriptor, at most maxBytes.
Result<std::string> readBounded(const std::string& path, size_t maxBytes) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return posixError(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posixError(errno);
    if (n == 0) break;
    // Tested before appending, so text stays within maxBytes. A file of exactly maxBytes succeeds;
    // one byte more gives EFBIG, not a shortened text.
    if (text.size() + size_t(n) > maxBytes) return posixError(EFBIG);
    text.append(buf, size_t(n));
  }
  return text;
}

}  // namespace

// Lowercase hex without leading zeros, which is how the entries of map_files are named: 0x400000
// to 0x452000 gives "400000-452000". Two 16-digit numbers, the dash and the final null take 34 of
// the 48 bytes.
std::string Mapping::rangeName() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llx-%llx", (unsigned long long)start, (unsigned long long)end);
  return buf;
}

// Takes the fields strictly in order: range, permissions, offset, device, inode, path. For
// "1000-3000 r-xp 2000 08:02 77 /a b" the start is 0x1000, the offset 0x2000, the device major 8
// and minor 2, and the inode decimal 77. Any of these that does not parse rejects the line; a
// missing path is fine, as for anonymous memory.
std::optional<Mapping> parseMapsLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Mapping m;
  std::string_view rest = line;
  std::string_view range = nextField(rest);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || !parseHex(range.substr(0, dash), m.start) ||
      !parseHex(range.substr(dash + 1), m.end) || m.end < m.start)
    return std::nullopt;
  std::string_view perms = nextField(rest);
  if (perms.size() != 4) return std::nullopt;
  m.permissions = std::string(perms);
  if (!parseHex(nextField(rest), m.offset)) return std::nullopt;
  std::string_view dev = nextField(rest);
  size_t colon = dev.find(':');
  unsigned major = 0, minor = 0;
  if (colon == std::string_view::npos || !parseHex(dev.substr(0, colon), major) || !parseHex(dev.substr(colon + 1), minor))
    return std::nullopt;
  m.device = uint64_t(makedev(major, minor));
  if (!parseNumber(nextField(rest), m.inode)) return std::nullopt;
  if (rest.size() > kDeletedSuffix.size() && rest.substr(rest.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
    rest.remove_suffix(kDeletedSuffix.size());
    m.deleted = true;
  }
  // The path is the whole remainder and not one more field, so spaces inside it are kept.
  m.path = std::string(rest);
  return m;
}

// One line that does not parse discards the whole list, so a caller cannot take a partial map for
// the full one. Empty text gives an empty list.
std::optional<std::vector<Mapping>> parseMappings(std::string_view text) {
  std::vector<Mapping> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    auto m = parseMapsLine(line);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

std::optional<StatLine> parseStatLine(const std::string& text) {
  // The command may itself contain spaces and parentheses, so it runs from the first '(' to the
  // last ')': in "7 (a) b) S 1" it is "a) b". Splitting the whole line at spaces would shift the
  // later fields.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine s;
  std::string_view pidText(text.data(), open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!parseNumber(pidText, s.pid)) return std::nullopt;
  s.command = text.substr(open + 1, close - open - 1);
  auto fields = splitSpaces(std::string_view(text).substr(close + 1));
  // fields[0] is field 3 of the line.
  if (fields.size() < 22 || fields[0].size() != 1) return std::nullopt;
  s.state = fields[0][0];
  // Index i is field i + 3 of the line, so the start time at index 19 is field 22, counted in
  // clock ticks since boot. The highest index used is 21, hence the demand for 22 fields above.
  if (!parseNumber(fields[1], s.ppid) || !parseNumber(fields[3], s.sessionId) ||
      !parseNumber(fields[11], s.userTicks) || !parseNumber(fields[12], s.systemTicks) ||
      !parseNumber(fields[17], s.threadCount) || !parseNumber(fields[19], s.startTime) ||
      !parseNumber(fields[20], s.virtualSize) || !parseNumber(fields[21], s.residentPages))
    return std::nullopt;
  return s;
}

ProcFs::ProcFs(std::string root) : root_(std::move(root)) {}

std::string ProcFs::pidDir(pid_t pid) const { return fs::appendingPathComponent(root_, std::to_string(pid)); }

std::optional<std::string> ProcFs::path(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  std::string link = pidDir(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink neither ends the text with a null nor reports that it was cut. A result that fills
    // the buffer may be incomplete, so the buffer doubles and the link is read again, up to 65536
    // bytes.
    if (size_t(n) < target.size()) {
      target.resize(size_t(n));
      break;
    }
    if (target.size() >= 65536) return std::nullopt;
    target.resize(target.size() * 2);
  }
  if (target.empty()) return std::nullopt;
  return target;
}

// The executable's file name comes first because the kernel cuts comm to 15 characters and a
// process can change it. comm serves where the exe link cannot be read, as for kernel threads. The
// kernel's mark for a removed file is dropped here, so "/usr/bin/foo (deleted)" gives "foo", while
// path keeps it.
std::optional<std::string> ProcFs::name(pid_t pid) const {
  if (auto p = path(pid)) {
    std::string_view exe(*p);
    if (exe.size() > kDeletedSuffix.size() && exe.substr(exe.size() - kDeletedSuffix.size()) == kDeletedSuffix)
      exe.remove_suffix(kDeletedSuffix.size());
    std::string name = fs::lastPathComponent(exe);
    if (!name.empty() && name != "/") return name;
  }
  if (pid <= 0) return std::nullopt;
  auto comm = readSmallFile(pidDir(pid) + "/comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->empty()) return std::nullopt;
  return comm;
}

std::optional<uint64_t> ProcFs::startTime(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  // The stat line is one record of at most a few hundred bytes, which the kernel hands over whole:
  // one read takes it (asked for often, to tell a process from a later one with its id).
  fs::UniqueFd fd(::open((pidDir(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string text(buf, size_t(n));
  // A read that fills all 4096 bytes may have left something behind, so the rest is fetched; a
  // shorter one is taken as the complete record.
  if (size_t(n) == sizeof buf && fs::readAll(fd.get(), text) != 0) return std::nullopt;
  auto stat = parseStatLine(text);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

std::optional<Identity> ProcFs::identity(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto statText = readSmallFile(pidDir(pid) + "/stat");
  auto status = readSmallFile(pidDir(pid) + "/status");
  if (!statText || !status) return std::nullopt;
  auto stat = parseStatLine(*statText);
  // The Uid and Gid lines give the real, effective, saved and filesystem ids in this order, so
  // indexes 0 and 1 are the real and effective ones.
  auto uids = statusField(*status, "Uid");
  auto gids = statusField(*status, "Gid");
  if (!stat || !uids || !gids || uids->size() < 2 || gids->size() < 2) return std::nullopt;
  Identity id;
  if (!parseNumber((*uids)[0], id.realUid) || !parseNumber((*uids)[1], id.effectiveUid) ||
      !parseNumber((*gids)[0], id.realGid) || !parseNumber((*gids)[1], id.effectiveGid))
    return std::nullopt;
  id.sessionId = stat->sessionId;
  id.parentPid = stat->ppid;
  return id;
}

std::optional<ProcessRecord> ProcFs::record(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto statText = readSmallFile(pidDir(pid) + "/stat");
  auto status = readSmallFile(pidDir(pid) + "/status");
  if (!statText || !status) return std::nullopt;
  auto stat = parseStatLine(*statText);
  auto uids = statusField(*status, "Uid");
  ProcessRecord r;
  // The uid of a record is the effective one, at index 1.
  if (!stat || !uids || uids->size() < 2 || !parseNumber((*uids)[1], r.uid)) return std::nullopt;
  r.pid = pid;
  r.ppid = stat->ppid;
  // A name or path that cannot be read leaves an empty string; the process stays in the list.
  r.name = name(pid).value_or("");
  r.path = path(pid).value_or("");
  // A negative page count is raised to 0 first, since the cast to unsigned would turn it into a
  // huge size.
  r.residentSize = uint64_t(std::max<int64_t>(stat->residentPages, 0)) * uint64_t(pageSize());
  r.virtualSize = stat->virtualSize;
  r.threadCount = stat->threadCount;
  uint64_t ticks = stat->userTicks + stat->systemTicks;
  // Whole seconds and leftover ticks are converted apart, so that ticks is not multiplied by a
  // million before the division, which could overflow. At 100 ticks a second, 250 ticks give 2 *
  // 1000000 + 50 * 1000000 / 100 = 2500000 microseconds.
  r.cpuTime = int64_t(ticks / uint64_t(clockTicksPerSecond()) * 1000000 +
                      ticks % uint64_t(clockTicksPerSecond()) * 1000000 / uint64_t(clockTicksPerSecond()));
  r.startTime = stat->startTime;
  return r;
}

std::vector<pid_t> ProcFs::pids() const {
  std::vector<pid_t> out;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    // Names such as "self" or "12x" fail to parse as a whole and are passed over, which leaves the
    // process folders.
    if (parseNumber(std::string_view(entry->d_name), pid) && pid > 0) out.push_back(pid);
  }
  ::closedir(dir);
  // readdir promises no order; sorting gives list and executables ascending pids.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ProcessRecord> ProcFs::list() const {
  std::vector<ProcessRecord> out;
  for (pid_t pid : pids()) {
    // A process that ended after its folder was listed has no record and is left out.
    if (auto r = record(pid)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<ProcessExecutable> ProcFs::executables() const {
  std::vector<ProcessExecutable> out;
  for (pid_t pid : pids()) {
    if (auto p = path(pid)) out.push_back({pid, std::move(*p)});
  }
  return out;
}

}  // namespace platform::proc

namespace platform::proc {

std::optional<pid_t> ProcFs::tracerPid(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto status = readSmallFile(pidDir(pid) + "/status");
  if (!status) return std::nullopt;
  auto field = statusField(*status, "TracerPid");
  pid_t tracer = 0;
  if (!field || field->empty() || !parseNumber((*field)[0], tracer)) return std::nullopt;
  // 0 means that no process traces this one; none means that it could not be found out.
  return tracer;
}

std::optional<Guard> ProcFs::guard(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  // The owner and the text of one open status file: both of the same process. (The kernel gives
  // the <pid> folder itself to the effective user whatever the process's dumpable state; the
  // files in it follow that state, and their owner is worked out at each stat.)
  fs::UniqueFd fd(::open((pidDir(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  std::string status;
  if (fs::readAll(fd.get(), status) != 0 || status.empty()) return std::nullopt;
  Guard g;
  g.entriesOwner = st.st_uid;
  auto tracer = statusField(status, "TracerPid");
  // The tracer is required: without it there is no Guard at all, whereas the seccomp fields below
  // may be missing.
  if (!tracer || tracer->empty() || !parseNumber((*tracer)[0], g.tracer)) return std::nullopt;
  // An absent or blank line leaves the value Guard starts with, while a value that is not a number
  // gives -1, so the two cases can be told apart if that starting value differs.
  auto number = [&](const char* key, int& out) {
    auto field = statusField(status, key);
    if (field && !field->empty() && !parseNumber((*field)[0], out)) out = -1;
  };
  number("Seccomp", g.seccompMode);
  number("Seccomp_filters", g.seccompFilters);
  return g;
}

Result<std::vector<std::string>> ProcFs::environment(pid_t pid, size_t maxBytes) const {
  if (pid <= 0) return posixError(ESRCH);
  auto read = readBounded(pidDir(pid) + "/environ", maxBytes);
  if (!read) return read.error();
  const std::string& text = read.value();
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    // Entries are separated by null bytes. Empty ones are skipped and a last entry without its
    // null is kept, so "A=1", two nulls and "B=2" give two entries.
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) entries.emplace_back(text, pos, end - pos);
    pos = end + 1;
  }
  return entries;
}

std::optional<FileIdentity> ProcFs::executableIdentity(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  struct stat st {};
  // stat follows the exe link to the file being executed, even when its path has since been
  // removed or now names another file.
  if (::stat((pidDir(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace platform::proc

namespace platform::proc {

// file is appended directly to the process folder, so it must begin with '/'. A map that does not
// parse is reported as EINVAL.
Result<std::vector<Mapping>> ProcFs::readMappings(pid_t pid, const char* file, size_t maxBytes) const {
  if (pid <= 0) return posixError(ESRCH);
  auto text = readBounded(pidDir(pid) + file, maxBytes);
  if (!text) return text.error();
  auto parsed = parseMappings(text.value());
  if (!parsed) return posixError(EINVAL);
  return std::move(*parsed);
}

Result<std::vector<Mapping>> ProcFs::mappings(pid_t pid, size_t maxBytes) const {
  return readMappings(pid, "/maps", maxBytes);
}

// Has three outcomes: an error when the pages could not be examined, an empty optional when no
// range holds such a page, or the index in ranges of the first that does. Ranges are examined in
// the order given, and the search stops at the first hit.
Result<std::optional<size_t>> ProcFs::firstRangeWithAnonymousPages(
    pid_t pid, const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t maxPages) const {
  if (pid <= 0) return posixError(ESRCH);
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  // A process may map a file many times over, and far past its end: the reading is bounded.
  uint64_t pages = 0;
  for (const auto& [start, end] : ranges) {
    // An empty or reversed range adds nothing; without the test, the subtraction would wrap around
    // for a reversed one.
    if (end > start) pages += (end - start + page - 1) / page;
    if (pages > maxPages) return posixError(EFBIG);
  }
  fs::UniqueFd fd(::open((pidDir(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return posixError(errno);
  // One 64-bit entry for each page of the address space, at the page's number times eight.
  constexpr uint64_t kPresent = uint64_t(1) << 63, kSwapped = uint64_t(1) << 62;
  constexpr uint64_t kFileOrSharedPage = uint64_t(1) << 61;
  std::vector<uint64_t> entries(4096);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The first page is rounded down and the end up, so partly covered pages are included. With
    // 4096-byte pages, 0x1000 to 0x3001 reads entries 1, 2 and 3.
    uint64_t next = ranges[i].first / page;
    const uint64_t last = (ranges[i].second + page - 1) / page;
    while (next < last) {
      const size_t want = size_t(std::min<uint64_t>(entries.size(), last - next));
      ssize_t n = ::pread(fd.get(), entries.data(), want * sizeof(uint64_t), off_t(next * sizeof(uint64_t)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return posixError(errno);
      // pread may return less than asked. Counting whole entries and advancing next by that count
      // keeps the following offset on an entry boundary.
      const size_t got = size_t(n) / sizeof(uint64_t);
      if (got == 0) break;  // past the end of the address space
      // An entry counts when its page is in memory or swapped out and is neither a file page nor
      // shared. That is private memory, such as the copy made when a process writes to a private
      // file mapping. Pages not yet touched have neither of the first two bits and are passed
      // over.
      for (size_t j = 0; j < got; ++j)
        if ((entries[j] & (kPresent | kSwapped)) != 0 && (entries[j] & kFileOrSharedPage) == 0) return std::optional<size_t>(i);
      next += got;
    }
  }
  return std::optional<size_t>();
}

// Goes through the map_files link and not through mapping.path, so it reaches the file that is
// mapped even after the path was replaced. The range must still be exactly that of a current
// mapping; otherwise the entry does not exist and the result is none.
std::optional<struct stat> ProcFs::mappedFile(pid_t pid, const Mapping& mapping) const {
  if (pid <= 0) return std::nullopt;
  struct stat st {};
  if (::stat((pidDir(pid) + "/map_files/" + mapping.rangeName()).c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Compares the user namespace and then the pid namespace with those of this process. A namespace
// is identified by the device and inode behind its link, so a difference in either gives Other.
// Where the links cannot be read, the status and id map files are compared instead, and what
// cannot be established there also gives Other, not Same.
NamespaceCheck ProcFs::sharesNamespaces(pid_t pid) const {
  if (pid <= 0) return NamespaceCheck::Gone;
  const std::string self = fs::appendingPathComponent(root_, "self");
  // Tells a process that has ended from one whose files are merely closed to this reader, since
  // both make the reads below fail.
  auto gone = [&] {
    struct stat st {};
    return ::stat(pidDir(pid).c_str(), &st) != 0;
  };
  for (const char* kind : {"user", "pid"}) {
    struct stat mine {}, theirs {};
    const bool haveMine = ::stat((self + "/ns/" + kind).c_str(), &mine) == 0;
    if (haveMine && ::stat((pidDir(pid) + "/ns/" + kind).c_str(), &theirs) == 0) {
      if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) return NamespaceCheck::Other;
      continue;
    }
    if (gone()) return NamespaceCheck::Gone;
    // The links are closed to this reader: what every process may read of another one.
    if (std::string(kind) == "pid") {
      auto ours = readSmallFile(self + "/status");
      auto peer = readSmallFile(pidDir(pid) + "/status");
      if (!peer) return gone() ? NamespaceCheck::Gone : NamespaceCheck::Other;
      // NSpid lists the process's pid in each nested pid namespace, so the number of values is the
      // nesting depth: one value here against two there gives Other.
      auto a = ours ? statusField(*ours, "NSpid") : std::nullopt;
      auto b = statusField(*peer, "NSpid");
      if (!a || !b || a->size() != b->size()) return NamespaceCheck::Other;
    } else {
      for (const char* map : {"/uid_map", "/gid_map"}) {
        auto ours = readSmallFile(self + map);
        auto peer = readSmallFile(pidDir(pid) + map);
        if (!peer) return gone() ? NamespaceCheck::Gone : NamespaceCheck::Other;
        // If this process's own map cannot be read there is nothing to compare with, and that
        // counts as a difference.
        if (!ours || *ours != *peer) return NamespaceCheck::Other;
      }
    }
  }
  return NamespaceCheck::Same;
}

}  // namespace platform::proc
