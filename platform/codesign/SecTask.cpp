#include "platform/codesign/SecTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/codesign/Requirement.h"

namespace platform::codesign {

namespace {

std::mutex gProcMutex;
std::string gProcRoot = "/proc";

std::string procRoot() {
  std::lock_guard lock(gProcMutex);
  return gProcRoot;
}

// Start time (clock ticks since boot, field 22) and session id (field 6) from /proc/<pid>/stat.
bool readStat(pid_t pid, uint64_t& startTime, uint32_t& session) {
  std::ifstream in(procRoot() + "/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may contain spaces and parentheses: fields restart after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Fields 3.. : state ppid pgrp session ... starttime is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
    if (i == 6) session = uint32_t(std::stoul(field));
    if (i == 22) startTime = std::stoull(field);
  }
  return true;
}

bool readIds(pid_t pid, uint32_t ids[4], uint32_t& loginUid) {
  std::ifstream in(procRoot() + "/" + std::to_string(pid) + "/status");
  std::string line;
  bool uid = false, gid = false;
  while (std::getline(in, line)) {
    unsigned a, b, c, d;
    if (std::sscanf(line.c_str(), "Uid: %u %u %u %u", &a, &b, &c, &d) == 4) {
      ids[0] = a;  // real
      ids[1] = b;  // effective
      uid = true;
    } else if (std::sscanf(line.c_str(), "Gid: %u %u %u %u", &a, &b, &c, &d) == 4) {
      ids[2] = a;
      ids[3] = b;
      gid = true;
    }
  }
  loginUid = ids[1];
  std::ifstream lu(procRoot() + "/" + std::to_string(pid) + "/loginuid");
  long long v = -1;
  if (lu >> v && v >= 0 && v != 4294967295LL) loginUid = uint32_t(v);
  return uid && gid;
}

std::string readExeLink(pid_t pid) {
  char buf[4096];
  std::string link = procRoot() + "/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, size_t(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

bool sameProcess(const AuditToken& token) {
  uint64_t start = 0;
  uint32_t session = 0;
  return readStat(token.pid(), start, session) && uint32_t(start) == token.pidVersion();
}

}  // namespace

std::string AuditToken::words() const {
  std::string s;
  for (auto v : val) s += std::to_string(int32_t(v)) + "-";
  return s;
}

Result<AuditToken> auditTokenForPid(pid_t pid) {
  AuditToken t;
  uint64_t start = 0;
  uint32_t session = 0, ids[4] = {}, loginUid = 0;
  if (pid <= 0 || !readStat(pid, start, session) || !readIds(pid, ids, loginUid))
    return Error::withDescription(kCodeSignErrorDomain, errSecCSNoSuchCode, "no such process " + std::to_string(pid));
  t.val = {loginUid, ids[1], ids[3], ids[0], ids[2], uint32_t(pid), session, uint32_t(start)};
  return t;
}

std::string SecTask::description() const {
  return "<SecTask pid=" + std::to_string(pid()) + " exe=" + executablePath_ + ">";
}

SecTaskRef SecTaskCreateWithAuditToken(std::nullptr_t, const AuditToken& token) {
  if (token.pid() <= 0 || !sameProcess(token)) return nullptr;
  auto task = std::shared_ptr<SecTask>(new SecTask());
  task->token_ = token;
  task->executablePath_ = readExeLink(token.pid());
  if (task->executablePath_.empty()) return nullptr;
  return task;
}

int SecTaskValidateForRequirement(const SecTaskRef& task, std::string_view requirement) {
  if (!task) return errSecCSNoSuchCode;
  auto req = Requirement::parse(requirement);
  if (!req) return errSecCSReqInvalid;
  // Open the running image through the process itself, then make sure the process is still the one
  // the token names: a pid reused in between has another start time.
  std::string exe = procRoot() + "/" + std::to_string(task->pid()) + "/exe";
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errSecCSNoSuchCode;
  std::string path = readExeLink(task->pid());
  if (!sameProcess(task->token()) || path != task->executablePath_) {
    ::close(fd);
    return errSecCSNoSuchCode;
  }
  auto info = checkProgram(fd, path + kSignatureSuffix, TrustStore::system());
  ::close(fd);
  if (!info) return int(info.error().code);
  return req->isSatisfiedBy(*info) ? errSecSuccess : errSecCSReqFailed;
}

ValidateFunction& validateForRequirementResolver() {
  static ValidateFunction fn = [](const SecTaskRef& t, std::string_view r) { return SecTaskValidateForRequirement(t, r); };
  return fn;
}

void setProcRoot(std::string path) {
  std::lock_guard lock(gProcMutex);
  gProcRoot = std::move(path);
}

}  // namespace platform::codesign
