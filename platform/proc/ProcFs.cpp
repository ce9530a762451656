#include "platform/proc/ProcFs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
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

template <class T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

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
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':')
      return splitSpaces(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

long clockTicksPerSecond() {
  static const long ticks = [] {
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

std::optional<StatLine> parseStatLine(const std::string& text) {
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
  auto text = readSmallFile(pidDir(pid) + "/stat");
  if (!text) return std::nullopt;
  auto stat = parseStatLine(*text);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

std::optional<Identity> ProcFs::identity(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto statText = readSmallFile(pidDir(pid) + "/stat");
  auto status = readSmallFile(pidDir(pid) + "/status");
  if (!statText || !status) return std::nullopt;
  auto stat = parseStatLine(*statText);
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
  if (!stat || !uids || uids->size() < 2 || !parseNumber((*uids)[1], r.uid)) return std::nullopt;
  r.pid = pid;
  r.ppid = stat->ppid;
  r.name = name(pid).value_or("");
  r.path = path(pid).value_or("");
  r.residentSize = uint64_t(std::max<int64_t>(stat->residentPages, 0)) * uint64_t(pageSize());
  r.virtualSize = stat->virtualSize;
  r.threadCount = stat->threadCount;
  uint64_t ticks = stat->userTicks + stat->systemTicks;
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
    if (parseNumber(std::string_view(entry->d_name), pid) && pid > 0) out.push_back(pid);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ProcessRecord> ProcFs::list() const {
  std::vector<ProcessRecord> out;
  for (pid_t pid : pids()) {
    if (auto r = record(pid)) out.push_back(std::move(*r));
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
  return tracer;
}

Result<std::vector<std::string>> ProcFs::environment(pid_t pid, size_t maxBytes) const {
  auto posix = [](int err) { return Error::withDescription("NSPOSIXErrorDomain", err, std::strerror(err)); };
  if (pid <= 0) return posix(ESRCH);
  fs::UniqueFd fd(::open((pidDir(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return posix(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posix(errno);
    if (n == 0) break;
    if (text.size() + size_t(n) > maxBytes) return posix(EFBIG);
    text.append(buf, size_t(n));
  }
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < text.size()) {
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
  if (::stat((pidDir(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace platform::proc
