#include "platform/codesign/SecTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "platform/codesign/Requirement.h"
#include "platform/proc/ProcFs.h"

namespace platform::codesign {

namespace {

std::mutex gProcMutex;
std::string gProcRoot = "/proc";

proc::ProcFs procfs() {
  std::lock_guard lock(gProcMutex);
  return proc::ProcFs(gProcRoot);
}

// The executable's path without the kernel's " (deleted)" mark: the signature lies beside the path.
std::string executablePathOf(const proc::ProcFs& fs, pid_t pid) {
  auto path = fs.path(pid);
  if (!path) return {};
  const std::string deleted = " (deleted)";
  if (path->size() > deleted.size() && path->ends_with(deleted)) path->resize(path->size() - deleted.size());
  return *path;
}

bool sameProcess(const proc::ProcFs& fs, const AuditToken& token) {
  auto start = fs.startTime(token.pid());
  return start && uint32_t(*start) == token.pidVersion();
}

uint32_t loginUidOf(const proc::ProcFs& fs, pid_t pid, uint32_t fallback) {
  std::ifstream lu(fs.root() + "/" + std::to_string(pid) + "/loginuid");
  long long v = -1;
  if (lu >> v && v >= 0 && v != 4294967295LL) return uint32_t(v);
  return fallback;
}

}  // namespace

std::string AuditToken::words() const {
  std::string s;
  for (auto v : val) s += std::to_string(int32_t(v)) + "-";
  return s;
}

Result<AuditToken> auditTokenForPid(pid_t pid) {
  auto fs = procfs();
  auto start = pid > 0 ? fs.startTime(pid) : std::nullopt;
  auto ids = pid > 0 ? fs.identity(pid) : std::nullopt;
  if (!start || !ids)
    return Error::withDescription(kCodeSignErrorDomain, errSecCSNoSuchCode, "no such process " + std::to_string(pid));
  AuditToken t;
  t.val = {loginUidOf(fs, pid, ids->effectiveUid), ids->effectiveUid, ids->effectiveGid, ids->realUid,
           ids->realGid, uint32_t(pid), uint32_t(ids->sessionId), uint32_t(*start)};
  return t;
}

std::string SecTask::description() const {
  return "<SecTask pid=" + std::to_string(pid()) + " exe=" + executablePath_ + ">";
}

SecTaskRef SecTaskCreateWithAuditToken(std::nullptr_t, const AuditToken& token) {
  auto fs = procfs();
  if (token.pid() <= 0 || !sameProcess(fs, token)) return nullptr;
  auto task = std::shared_ptr<SecTask>(new SecTask());
  task->token_ = token;
  task->executablePath_ = executablePathOf(fs, token.pid());
  if (task->executablePath_.empty()) return nullptr;
  return task;
}

int SecTaskValidateForRequirement(const SecTaskRef& task, std::string_view requirement) {
  if (!task) return errSecCSNoSuchCode;
  auto req = Requirement::parse(requirement);
  if (!req) return errSecCSReqInvalid;
  // Open the running image through the process itself, then make sure the process is still the one
  // the token names: a pid reused in between has another start time.
  auto fs = procfs();
  std::string exe = fs.root() + "/" + std::to_string(task->pid()) + "/exe";
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errSecCSNoSuchCode;
  std::string path = executablePathOf(fs, task->pid());
  if (!sameProcess(fs, task->token()) || path != task->executablePath_) {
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
