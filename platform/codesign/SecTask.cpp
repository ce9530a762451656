/*
 * Decides whether a running process may be judged by the signature of its program, and whether
 * that signature meets a requirement. A token is first turned into a task; validation then opens
 * the running image, inspects the process, confirms that it is still the same process and file,
 * and only then checks the signature and evaluates the requirement. What the signature check read
 * is stored in the task under its mutex, where later validations, the answer without a new look
 * and the recheck find it. The free checks return a status code and, on refusal, a reason. Digests
 * can be computed ahead of time into the cache that validation also uses.
 */
#include "platform/codesign/SecTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/codesign/Requirement.h"
#include "platform/log/Log.h"
#include "platform/proc/ProcFs.h"
#include "platform/proc/Protect.h"
#include "platform/root/Root.h"

namespace platform::codesign {

namespace {

// The product's bundle, whose libraries are trusted like the system's.
constexpr const char* kProductBundle = "/Applications/Aegiron.app";

// The executable's path without the kernel's " (deleted)" mark: the signature lies beside the path.
std::string executablePathOf(const proc::ProcFs& fs, pid_t pid) {
  auto path = fs.path(pid);
  if (!path) return {};
  const std::string deleted = " (deleted)";
  // Task creation and validation both compare paths in this form, so deleting or replacing the
  // file on disk between them does not by itself make the paths differ. "/opt/a (deleted)" gives
  // "/opt/a".
  if (path->size() > deleted.size() && path->ends_with(deleted)) path->resize(path->size() - deleted.size());
  return *path;
}

// Only the low 32 bits are compared, since that is all the token holds. A start time that cannot
// be read counts as another process.
bool sameProcess(const proc::ProcFs& fs, const AuditToken& token) {
  auto start = fs.startTime(token.pid());
  return start && uint32_t(*start) == token.pidVersion();
}

uint32_t loginUidOf(const proc::ProcFs& fs, pid_t pid, uint32_t fallback) {
  std::ifstream lu(fs.root() + "/" + std::to_string(pid) + "/loginuid");
  long long v = -1;
  // Read as a signed 64-bit number so that 4294967295, the kernel's mark for an unset login uid,
  // can be told from a real one. That mark, a missing file and text that is no number all give the
  // fallback.
  if (lu >> v && v >= 0 && v != 4294967295LL) return uint32_t(v);
  return fallback;
}

// The single source of errSecCSGuestInvalid in these checks, so that code comes with a reason
// whenever the caller passed a place for it.
int refusal(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return int(errSecCSGuestInvalid);
}

}  // namespace

std::string AuditToken::words() const {
  std::string s;
  // The cast makes a word of 4294967295 print as "-1-", so two hyphens can meet: 501 followed by
  // that word gives "501--1-".
  for (auto v : val) s += std::to_string(int32_t(v)) + "-";
  return s;
}

Result<AuditToken> auditTokenForPid(pid_t pid, const std::string& procRoot) {
  proc::ProcFs fs(procRoot);
  // A pid of zero or below is never looked up and ends in the same error as a process that is
  // gone.
  auto start = pid > 0 ? fs.startTime(pid) : std::nullopt;
  auto ids = pid > 0 ? fs.identity(pid) : std::nullopt;
  if (!start || !ids)
    return Error::withDescription(kCodeSignErrorDomain, errSecCSNoSuchCode, "no such process " + std::to_string(pid));
  AuditToken t;
  // The order is a contract: euid(), pid() and pidVersion() read words 1, 5 and 7, and sameProcess
  // compares word 7 with a start time cut to 32 bits in the same way.
  t.val = {loginUidOf(fs, pid, ids->effectiveUid), ids->effectiveUid, ids->effectiveGid, ids->realUid,
           ids->realGid, uint32_t(pid), uint32_t(ids->sessionId), uint32_t(*start)};
  return t;
}

std::string SecTask::description() const {
  return "<SecTask pid=" + std::to_string(pid()) + " exe=" + executablePath_ + ">";
}

// The qualifier matters: without it the function would call itself.
bool isLoaderVariable(std::string_view entry) { return proc::isLoaderVariable(entry); }

std::vector<std::string> trustedLibraryFolders() {
  std::vector<std::string> folders = {"/lib/",     "/lib32/",     "/lib64/",     "/libx32/",
                                      "/usr/lib/", "/usr/lib32/", "/usr/lib64/", "/usr/libx32/"};
  std::string bundle = root::path(kProductBundle);
  // Folders are matched as plain prefixes, so without the final slash a sibling whose name merely
  // begins the same would match too.
  if (!bundle.ends_with('/')) bundle += '/';
  folders.push_back(std::move(bundle));
  return folders;
}

// Works in two passes: each executable mapping is judged by the file behind it, then the pages of
// all of them are searched for private copies. The first finding ends the check.
int checkMappedCode(const proc::ProcFs& fs, pid_t pid, const proc::FileIdentity& executable,
                    const std::vector<std::string>& libraryFolders, bool privateReader, std::string* reason) {
  auto refuse = [&](const std::string& why) { return refusal(reason, why); };
  auto maps = fs.mappings(pid);
  if (!maps) {
    int err = int(maps.error().code);
    if (err == ESRCH || err == ENOENT) return errSecCSNoSuchCode;
    // This passes the whole check, page search included, because without the mappings there is
    // nothing to search.
    if (err == EACCES && privateReader) return errSecSuccess;
    return refuse("its mappings cannot be read");
  }
  std::vector<std::pair<uint64_t, uint64_t>> code;  // the file mappings that run, looked at below
  // Runs parallel to code, entry for entry, so that an index found by the page search leads back
  // to a path. The pointers refer into *maps, which must stay unchanged until the end.
  std::vector<const proc::Mapping*> codeMappings;
  for (const auto& m : *maps) {
    if (!m.executable()) continue;
    if (m.inode == 0) {
      // The kernel's own code pages; any other executable memory holds code no file vouches for.
      if (m.device == 0 && (m.path == "[vdso]" || m.path == "[vsyscall]")) continue;
      return refuse("executable memory that is no file's (" + (m.path.empty() ? std::string("anonymous") : m.path) + ")");
    }
    code.emplace_back(m.start, m.end);
    codeMappings.push_back(&m);
    auto st = fs.mappedFile(pid, m);
    if (!st) {
      // Without the kernel's handle, the path must still name the very file that is mapped.
      struct stat byPath {};
      // The stat inside this condition fills byPath, so the comparisons of device and inode have
      // to stay after it.
      if (m.deleted || m.path.empty() || m.path.front() != '/' || ::stat(m.path.c_str(), &byPath) != 0 ||
          uint64_t(byPath.st_dev) != m.device || uint64_t(byPath.st_ino) != m.inode)
        return refuse(m.path + " is mapped executable and cannot be looked at");
      st = byPath;
    }
    // The program itself is spared the owner and folder rules, since its signature is what vouches
    // for it. It was added to code above, so its pages are still searched.
    if (uint64_t(st->st_dev) == executable.device && uint64_t(st->st_ino) == executable.inode) continue;
    // Mode 0755 owned by root passes; 0775 is refused for its group write bit.
    if (!S_ISREG(st->st_mode) || st->st_uid != 0 || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return refuse(m.path + " is mapped executable and others than root may write it");
    bool trusted = false;
    // The path must be longer than the folder, so "/usr/lib/x.so" matches "/usr/lib/" but the
    // folder's own name does not.
    for (const auto& folder : libraryFolders)
      if (m.path.size() > folder.size() && m.path.compare(0, folder.size(), folder) == 0) trusted = true;
    if (!trusted) return refuse(m.path + " is mapped executable and lies outside the trusted library folders");
  }
  // Code written over in the process (ptrace, /proc/<pid>/mem) lives in private copies of the
  // file's pages: whatever file it is, it no longer runs as that file says. Only the pages of the
  // code's mappings are looked at, not the rest of the process's memory.
  auto written = fs.firstRangeWithAnonymousPages(pid, code);
  if (!written) {
    int err = int(written.error().code);
    if (err == ESRCH || err == ENOENT) return errSecCSNoSuchCode;
    if (err == EACCES && privateReader) return errSecSuccess;
    return refuse("its pages cannot be read");
  }
  // Two layers: the outer result says whether the pages could be read, the inner optional is empty
  // when no range holds a written page. Its value is an index into code, hence into codeMappings.
  if (*written) return refuse(codeMappings[**written]->path + " is mapped executable and some of its pages were written in the process");
  return errSecSuccess;
}

SystemCodeSigning::SystemCodeSigning() : SystemCodeSigning(Options{}) {}
SystemCodeSigning::SystemCodeSigning(Options options) : options_(std::move(options)) {
  // A caller may pass a null cache; replacing it here lets the checks use options_.cache without
  // testing it.
  if (!options_.cache) options_.cache = std::make_shared<DigestCache>(0);
}

std::shared_ptr<SystemCodeSigning> SystemCodeSigning::shared() {
  // The pointer is deliberately never freed, so the instance remains usable while other static
  // objects are destroyed at exit.
  static auto* instance = new std::shared_ptr<SystemCodeSigning>(std::make_shared<SystemCodeSigning>());
  return *instance;
}

SecTaskRef SystemCodeSigning::createTask(const AuditToken& token) {
  proc::ProcFs fs(options_.procRoot);
  // The start time is compared before the path is read. Should the pid change hands in between,
  // the token no longer matches and validate refuses the task.
  if (token.pid() <= 0 || !sameProcess(fs, token)) return nullptr;
  std::string path = executablePathOf(fs, token.pid());
  if (path.empty()) return nullptr;
  return std::make_shared<SecTask>(token, std::move(path));
}

int checkCannotBeTakenOver(const proc::ProcFs& fs, pid_t pid, std::string* reason) {
  auto guard = fs.guard(pid);
  // Any failure to read these facts is reported as a process that is gone. Of several findings
  // only the first in this order is named.
  if (!guard) return errSecCSNoSuchCode;
  if (guard->entriesOwner != 0)
    return refusal(reason, "it is dumpable: user " + std::to_string(guard->entriesOwner) + " may take it over");
  if (guard->tracer != 0) return refusal(reason, "it is traced by pid " + std::to_string(guard->tracer));
  if (guard->seccompMode > 0 || guard->seccompFilters > 0)
    return refusal(reason, "it runs under a seccomp filter it did not install (mode " +
                               std::to_string(guard->seccompMode) + ", " + std::to_string(guard->seccompFilters) +
                               " filters)");
  return errSecSuccess;
}

// The tracer is looked at first, and privateReader excuses nothing there. An environment that may
// not be read is excused only for a private reader, and the mappings are still tried afterwards.
int checkProcessCode(const proc::ProcFs& fs, pid_t pid, const proc::FileIdentity& executable,
                     const std::vector<std::string>& libraryFolders, bool privateReader, std::string* reason) {
  auto refuse = [&](const std::string& why) { return refusal(reason, why); };
  auto tracer = fs.tracerPid(pid);
  if (!tracer) return errSecCSNoSuchCode;
  if (*tracer != 0) return refuse("it is traced by pid " + std::to_string(*tracer));
  auto env = fs.environment(pid);
  if (!env) {
    int err = int(env.error().code);
    if (err == ESRCH || err == ENOENT) return errSecCSNoSuchCode;
    if (err != EACCES || !privateReader) return refuse("its environment cannot be read");
  } else {
    for (const auto& entry : *env)
      if (isLoaderVariable(entry)) return refuse("it was started with a loader variable");
  }
  return checkMappedCode(fs, pid, executable, libraryFolders, privateReader, reason);
}

// A process whose code another process may have changed (checkProcessCode). 0 when none of these.
int SystemCodeSigning::inspect(const SecTask& task, const struct stat& executable) const {
  proc::ProcFs fs(options_.procRoot);
  // An unprivileged listener cannot read a non-dumpable peer of its own user, and has nothing
  // to keep from it.
  const bool privateReader = ::geteuid() != 0 && task.token().euid() == ::geteuid();
  std::string reason;
  // The identity comes from the descriptor validate opened, so the mappings are compared with the
  // very file whose signature is checked later.
  int found = checkProcessCode(fs, task.pid(),
                               proc::FileIdentity{uint64_t(executable.st_dev), uint64_t(executable.st_ino)},
                               options_.libraryFolders.value_or(trustedLibraryFolders()), privateReader, &reason);
  // Runs also when privateReader let unreadable parts pass, since this check takes no such excuse.
  // It is skipped after a finding, so the first reason is kept.
  if (found == errSecSuccess) found = checkCannotBeTakenOver(fs, task.pid(), &reason);
  // The other failure code comes without a reason, so there is nothing to log for it.
  if (found == errSecCSGuestInvalid)
    AG_LOG_PLAIN("codesign: pid %d refused: %s", int(task.pid()), reason);
  return found;
}

int SystemCodeSigning::validate(const SecTaskRef& task, std::string_view requirement) {
  if (!task) return errSecCSNoSuchCode;
  // Parsed before the process is touched: a bad text gives errSecCSReqInvalid even when the
  // process is already gone.
  auto req = Requirement::parse(requirement);
  if (!req) return errSecCSReqInvalid;
  // Open the running image through the process itself, look at the process, then make sure it is
  // still the one the token names running that image: a pid reused in between has another start
  // time, and an exec in between another executable.
  proc::ProcFs fs(options_.procRoot);
  std::string exe = fs.root() + "/" + std::to_string(task->pid()) + "/exe";
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errSecCSNoSuchCode;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return errSecCSNoSuchCode;
  }
  if (int bad = inspect(*task, st)) {
    ::close(fd);
    return bad;
  }
  // The path is compared with the one recorded at creation, so a program renamed since then is
  // reported as gone. The signature file is looked up beside this path.
  std::string path = executablePathOf(fs, task->pid());
  auto running = fs.executableIdentity(task->pid());
  if (!sameProcess(fs, task->token()) || path != task->executablePath_ || !running ||
      *running != proc::FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)}) {
    ::close(fd);
    return errSecCSNoSuchCode;
  }
  // Held across the whole signature check, so a second validation of the same task waits and then
  // reuses the result. Reuse needs the same device and inode; the requirement is evaluated each
  // time, so another requirement costs no second read.
  std::lock_guard lock(task->mu_);
  if (!task->info_ || task->infoDevice_ != uint64_t(st.st_dev) || task->infoInode_ != uint64_t(st.st_ino)) {
    CheckOptions check;
    check.maxProgramSize = options_.maxProgramSize;
    // Set after the lock is taken, so time spent waiting for another validation does not use up
    // the budget.
    check.deadline = std::chrono::steady_clock::now() + options_.budget;
    check.cache = options_.cache.get();
    auto info = checkProgram(fd, path + kSignatureSuffix, options_.trust.value_or(TrustStore::system()), check);
    if (!info) {
      ::close(fd);
      return int(info.error().code);
    }
    // These three change together under the lock: recheck compares device and inode to learn
    // whether info_ still describes the running file.
    task->info_ = std::move(info.value());
    task->infoDevice_ = uint64_t(st.st_dev);
    task->infoInode_ = uint64_t(st.st_ino);
  }
  ::close(fd);
  return req->isSatisfiedBy(*task->info_) ? errSecSuccess : errSecCSReqFailed;
}

int SystemCodeSigning::satisfiesAsLastValidated(const SecTaskRef& task, std::string_view requirement) {
  if (!task) return errSecCSNoSuchCode;
  auto req = Requirement::parse(requirement);
  if (!req) return errSecCSReqInvalid;
  std::lock_guard lock(task->mu_);
  // info_ is stored before the requirement is evaluated, so it is also present after a validation
  // that ended in errSecCSReqFailed. An answer here does not mean that the task was admitted.
  if (!task->info_) return errSecCSNoSuchCode;
  return req->isSatisfiedBy(*task->info_) ? errSecSuccess : errSecCSReqFailed;
}

// Reports nothing: its only effect is on the cache that validate also passes to its check. A
// failure is dropped, because validate makes its own check and returns that code.
void SystemCodeSigning::prepare(const AuditToken& token) {
  proc::ProcFs fs(options_.procRoot);
  std::string exe = fs.root() + "/" + std::to_string(token.pid()) + "/exe";
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  CheckOptions check;
  check.maxProgramSize = options_.maxProgramSize;
  check.deadline = std::chrono::steady_clock::now() + options_.budget;
  check.cache = options_.cache.get();
  check.programPath = executablePathOf(fs, token.pid());
  // Only a program no one but root can change keeps its digest: any other is read at its check.
  if (onlyRootMayWrite(fd, check.programPath)) (void)programDigest(fd, check);
  ::close(fd);
}

int SystemCodeSigning::recheck(const SecTaskRef& task) {
  if (!task) return errSecCSNoSuchCode;
  proc::ProcFs fs(options_.procRoot);
  {
    // The lock covers only the comparison with the stored identity and is released before the
    // process is examined further.
    std::lock_guard lock(task->mu_);
    auto running = fs.executableIdentity(task->pid());
    if (!task->info_ || !running || *running != proc::FileIdentity{task->infoDevice_, task->infoInode_})
      return errSecCSNoSuchCode;
  }
  std::string reason;
  // If the pid has changed hands, the test below turns even a finding into errSecCSNoSuchCode, so
  // another process's state is not held against this task.
  int found = checkCannotBeTakenOver(fs, task->pid(), &reason);
  // Asked after the facts were read: they are of the process the token names, or it is gone.
  if (!sameProcess(fs, task->token())) return errSecCSNoSuchCode;
  if (found == errSecCSGuestInvalid)
    AG_LOG_PLAIN("codesign: pid %d may no longer be believed: %s", int(task->pid()), reason);
  return found;
}

// The first argument is unused. The result is null when the token no longer names a running
// process.
SecTaskRef SecTaskCreateWithAuditToken(std::nullptr_t, const AuditToken& token) {
  return SystemCodeSigning::shared()->createTask(token);
}

// Uses the same shared instance as task creation, so these callers share one set of options and
// one digest cache.
int SecTaskValidateForRequirement(const SecTaskRef& task, std::string_view requirement) {
  return SystemCodeSigning::shared()->validate(task, requirement);
}

}  // namespace platform::codesign
