#include "platform/netfilter/SourceIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/codesign/SecTask.h"
#include "platform/proc/ProcFs.h"

namespace platform::netfilter {

namespace {

// How many processes' stat files stay open (those that connected most lately).
constexpr size_t kKeptStatFiles = 16;
constexpr long kProcSuperMagic = 0x9fa0;

std::optional<uint64_t> startIn(int fd) {
  // The stat line is one record of a few hundred bytes: one read at its start takes it whole.
  char buf[4096];
  ssize_t n;
  do n = ::pread(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0 || size_t(n) == sizeof buf) return std::nullopt;
  auto stat = proc::parseStatLine(std::string(buf, size_t(n)));
  if (!stat) return std::nullopt;
  return stat->startTime;
}

std::string withoutDeletedMark(std::string path) {
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace

SourceIdentity::SourceIdentity() : SourceIdentity(Options{}) {}
SourceIdentity::SourceIdentity(Options options) : options_(std::move(options)), digests_(options_.cacheSize) {}

SourceIdentity::~SourceIdentity() {
  for (auto& [pid, fd] : statFds_) ::close(fd);
}

std::optional<uint64_t> SourceIdentity::startOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  {
    std::lock_guard lock(statMu_);
    for (auto it = statFds_.begin(); it != statFds_.end(); ++it) {
      if (it->first != pid) continue;
      auto entry = *it;
      statFds_.erase(it);
      if (auto start = startIn(entry.second)) {
        statFds_.push_front(entry);
        return start;
      }
      ::close(entry.second);  // that process has ended: its id is looked up afresh
      break;
    }
  }
  std::string path = options_.procRoot + "/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto start = startIn(fd);
  struct statfs fsInfo {};
  if (!start || ::fstatfs(fd, &fsInfo) != 0 || fsInfo.f_type != kProcSuperMagic) {
    ::close(fd);
    return start ? start : proc::ProcFs(options_.procRoot).startTime(pid);
  }
  std::lock_guard lock(statMu_);
  statFds_.emplace_front(pid, fd);
  if (statFds_.size() > kKeptStatFiles) {
    ::close(statFds_.back().second);
    statFds_.pop_back();
  }
  return start;
}

std::string SourceIdentity::identifierFor(const codesign::SigningInfo& info) {
  if (info.anchor == codesign::AnchorKind::None || info.identifier.empty() || info.chain.empty()) return {};
  std::string team = info.chain.front().subjectField("OU");
  return team.empty() ? info.identifier : team + "." + info.identifier;
}

SourceIdentity::Holder SourceIdentity::leastTrusted(const std::function<std::optional<pid_t>()>& holders) {
  auto first = holders();
  if (!first) return {};
  Holder chosen{*first, identifierOf(*first)};
  bool differ = false;
  while (!chosen.identifier.empty()) {
    auto pid = holders();
    if (!pid) break;
    std::string identifier = identifierOf(*pid);
    if (identifier.empty()) return {*pid, {}};
    differ = differ || identifier != chosen.identifier;
  }
  if (differ) chosen.identifier.clear();
  return chosen;
}

std::string SourceIdentity::identifierOf(pid_t pid) { return identify(pid, std::nullopt).value_or(std::string()); }

std::optional<std::string> SourceIdentity::identifierOfProcess(pid_t pid, uint64_t startTime, bool* programUnsigned) {
  return identify(pid, startTime, programUnsigned);
}

std::optional<std::string> SourceIdentity::identifierOfConnect(pid_t pid, uint64_t startTime, const Run& run,
                                                               bool* programUnsigned) {
  return identify(pid, startTime, programUnsigned, &run);
}

std::optional<std::string> SourceIdentity::identify(pid_t pid, std::optional<uint64_t> startTime,
                                                    bool* programUnsigned, const Run* run) {
  if (pid <= 0) return std::nullopt;
  // Another program than the one that connected: whatever it is, it did not make the connect.
  auto otherProgram = [&](const struct stat& s) {
    return run && (proc::FileIdentity{uint64_t(s.st_dev), uint64_t(s.st_ino)} != run->executable ||
                   (run->unchanged && !run->unchanged()));
  };
  if (run && run->unchanged && !run->unchanged()) {
    if (startTime && startOf(pid) != startTime) return std::nullopt;
    return std::string();
  }
  proc::ProcFs fs(options_.procRoot);
  // A process known by its start is looked at once its program is known: the process of that
  // start existed before this call, so one that has it after is the one whose program it is.
  uint64_t started = 0;
  if (!startTime) {
    const auto start = startOf(pid);
    if (!start) return std::nullopt;
    started = *start;
  }
  std::string exe = fs.root() + "/" + std::to_string(pid) + "/exe";
  // The program's identity through the exe link, without opening it: a program verified before
  // is known by it. It is opened only to be verified.
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return std::nullopt;
  if (startTime) {
    if (startOf(pid) != startTime) return std::nullopt;
    started = *startTime;
  }
  if (otherProgram(st)) return std::string();
  auto keyOf = [](const struct stat& s) {
    return std::make_tuple(uint64_t(s.st_dev), uint64_t(s.st_ino), uint64_t(s.st_size),
                           int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec,
                           int64_t(s.st_ctim.tv_sec) * 1000000000 + s.st_ctim.tv_nsec);
  };
  auto key = keyOf(st);
  std::string identity;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      identity = it->second;
      known = true;
    }
  }
  int fd = -1;
  bool checked = known;  // the program's signature was verified, now or before
  if (!known) {
    fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // What is verified is the file opened, of the same process (which may have started another
    // program since the look).
    if (::fstat(fd, &st) != 0 || startOf(pid) != started) {
      ::close(fd);
      return std::nullopt;
    }
    key = keyOf(st);
    if (otherProgram(st)) {
      ::close(fd);
      return std::string();
    }
    auto path = fs.path(pid);
    if (path) {
      codesign::CheckOptions check;
      check.maxProgramSize = options_.maxProgramSize;
      check.deadline = std::chrono::steady_clock::now() + options_.budget;
      check.cache = &digests_;
      auto info = codesign::checkProgram(fd, withoutDeletedMark(*path) + codesign::kSignatureSuffix,
                                         options_.trust.value_or(codesign::TrustStore::system()), check);
      if (info) identity = identifierFor(info.value());
      // A time-out says nothing about the program: it is not remembered.
      if (info || info.error().code != codesign::errSecCSTimedOut) {
        checked = true;
        std::lock_guard lock(mu_);
        if (cache_.emplace(key, identity).second) {
          order_.push_back(key);
          if (order_.size() > options_.cacheSize) {
            cache_.erase(order_.front());
            order_.pop_front();
          }
        }
      }
    }
  }
  if (fd >= 0) ::close(fd);
  if (identity.empty()) {
    // Known (or verified now) as a program without a signature this system trusts; a program
    // whose check did not finish is not, and was not remembered either.
    if (programUnsigned && checked) *programUnsigned = true;
    return std::string();
  }
  // The process must run only its program's code, and still be the process that was looked at.
  auto code = codesign::checkProcessCode(fs, pid, {uint64_t(st.st_dev), uint64_t(st.st_ino)},
                                         codesign::trustedLibraryFolders(), false);
  auto running = fs.executableIdentity(pid);
  auto startAfter = startOf(pid);
  if (startAfter != started) return std::nullopt;
  if (code != codesign::errSecSuccess || !running || running->device != uint64_t(st.st_dev) ||
      running->inode != uint64_t(st.st_ino) || otherProgram(st))
    return std::string();
  return identity;
}

}  // namespace platform::netfilter
