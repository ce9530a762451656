// Code-signing checks of a running process, named by its audit token.
//
// The audit token is the eight-word identity of a peer process taken when its connection was
// accepted: [0] audit user id, [1] effective uid, [2] effective gid, [3] real uid, [4] real gid,
// [5] pid, [6] session id, [7] pid version (the low 32 bits of the process's start time, so a pid
// reused by a new process no longer matches).
//
// Services reach code signing through the CodeSigning interface that their composition root hands
// them: SystemCodeSigning checks real processes, FakeCodeSigning (FakeCodeSigning.h) answers from
// a table for tests of a service. SecTaskCreateWithAuditToken and SecTaskValidateForRequirement
// are the system's checks for callers that have no composition root.
//
// What SystemCodeSigning checks, at every validation:
// - the process named by the token still runs with the same start time (before and after the
//   executable is read);
// - no process of its user can take it over now (checkCannotBeTakenOver: not dumpable, not
//   traced, no seccomp filter);
// - it was not started with loader variables (proc::isLoaderVariable: LD_*, GCONV_PATH, and the
//   variables through which a library it loads takes code or the configuration of code modules),
//   through which another program of the same user could have put its own code into it;
// - library validation: everything the process has mapped executable is the executable it runs
//   (the same file), the kernel's own pages ("[vdso]", "[vsyscall]"), or a library that only root
//   can write (a regular file of root that neither its group nor others may write) below one of
//   the trusted library folders: the system's ("/lib", "/lib64", "/usr/lib", ...) and the
//   product's bundle ("<R>/Applications/Aegiron.app"). Anonymous executable memory, a memory
//   file, a library of the user's or one in any other folder refuses the process: a library that
//   rewrote its own loader variable in memory after it was loaded is still mapped, and found
//   here. So does an executable file mapping holding private copies of its pages (anonymous
//   pages in pagemap, present or swapped out): code written into the process after it was mapped, as a tracer does when it
//   patches a program before letting it run on untraced. The file behind each mapping is taken through <pid>/map_files where the checker may (a
//   privileged one), else by its path, which must still be that very file;
// - the signature of the executable the process actually runs (opened through the process, so
//   replacing the file on disk after the start does not help an impostor), against the signature
//   file beside the executable's path, with the digest and the verdict cached by file for a
//   program only root can change (see DigestCache; any other is read afresh at each check),
//   executables over a size bound refused without being read, and a time budget per
//   check. Naming an admitted peer (satisfiesAsLastValidated) reads what its admission found.
//
// What it cannot see, and what else closes the gap:
// - exec keeps the pid and the start time: a process may connect, write, then exec a signed
//   program and be checked as that program. The XPC listener therefore ignores everything a peer
//   sends before it echoes a nonce sent after admission, from the process that was checked, and
//   compares the executable's identity (device, inode) before and after the check; it refuses peers
//   in another user or pid namespace, in which the sender of the echo could be forged.
// - code put into a signed client after its start by the same user (ptrace, /proc/<pid>/mem,
//   pidfd_getfd): our signed programs make themselves non-dumpable first thing
//   (proc::protectProcess()), and a validation believes the kernel, not that call: the process
//   must be non-dumpable, untraced and under no seccomp filter when it is checked
//   (checkCannotBeTakenOver), and recheck() asks again before what the peer sent is acted on. A
//   tracer that had the program from its exec on, a filter that turned the call into nothing or a
//   library that undid it before it was unloaded leaves it dumpable, and it is refused. What a
//   tracer wrote into code is found above (private copies of executable pages); what it wrote into
//   the program's data before it let the program go on to protect itself is not.
// - a descriptor duplicated into another process before an exec is not ours to see; it needs code
//   that ran before the signed program, which the points above keep from the admitted process.
//
// A listener that is not privileged cannot read the environment or the mappings of a non-dumpable
// peer of its own user; it gains nothing to protect from that peer, and those checks are skipped
// there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "platform/proc/ProcFs.h"

namespace platform::codesign {

struct AuditToken {
  std::array<uint32_t, 8> val{};

  pid_t pid() const { return pid_t(val[5]); }
  uid_t euid() const { return uid_t(val[1]); }
  uint32_t pidVersion() const { return val[7]; }
  bool isZero() const {
    for (auto v : val)
      if (v) return false;
    return true;
  }
  // "w0-w1-...-w7-": each word as a signed decimal followed by '-'.
  std::string words() const;
  bool operator==(const AuditToken&) const = default;
};

// The token of a running process (what a listener records for a peer), read from a procfs tree.
// Fails when the process is gone.
Result<AuditToken> auditTokenForPid(pid_t pid, const std::string& procRoot = "/proc");

// A running process as a code-signing check sees it.
class SecTask {
 public:
  SecTask(AuditToken token, std::string executablePath)
      : token_(token), executablePath_(std::move(executablePath)) {}
  const AuditToken& token() const { return token_; }
  pid_t pid() const { return token_.pid(); }
  const std::string& executablePath() const { return executablePath_; }
  // "<SecTask pid=... exe=...>"
  std::string description() const;

 private:
  friend class SystemCodeSigning;
  AuditToken token_;
  std::string executablePath_;
  // The signing information read by an earlier validation, for the file it was read from.
  std::mutex mu_;
  std::optional<SigningInfo> info_;
  uint64_t infoDevice_ = 0, infoInode_ = 0;
};
using SecTaskRef = std::shared_ptr<SecTask>;

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // Null when the token names no running process or the pid's start time differs from word 7.
  virtual SecTaskRef createTask(const AuditToken& token) = 0;
  // 0 when the task's code has a valid signature that satisfies requirement; errSecCSReqFailed
  // when it does not; errSecCSReqInvalid for a bad requirement text; errSecCSUnsigned,
  // errSecCSSignatureFailed, errSecCSBadObjectFormat for missing or broken signatures;
  // errSecCSGuestInvalid for a traced or injected process; errSecCSTooBig, errSecCSTimedOut;
  // errSecCSNoSuchCode when the process is gone or was replaced since the token was taken.
  virtual int validate(const SecTaskRef& task, std::string_view requirement) = 0;
  // Whether the signature the task's last validation read satisfies requirement, without looking
  // at the process again: for naming a peer that a validation has just admitted. Codes as
  // validate; errSecCSNoSuchCode when no validation has read the task's signature. A validation
  // by default.
  virtual int satisfiesAsLastValidated(const SecTaskRef& task, std::string_view requirement) {
    return validate(task, requirement);
  }
  // Does the costly part of a later validation of the process (reading its executable) now, so
  // that the validation itself is quick; called off the thread that admits peers. No effect by
  // default.
  virtual void prepare(const AuditToken& token) { (void)token; }
  // Whether the process of a task that a validation has admitted still runs the very file that
  // validation read and still cannot be taken over by its user (checkCannotBeTakenOver): asked
  // before acting on what the peer sends. 0; errSecCSGuestInvalid when it can now be taken over;
  // errSecCSNoSuchCode when it is gone, runs another program, or no validation read it. Reads
  // nothing but a few entries of the process's /proc. 0 by default.
  virtual int recheck(const SecTaskRef& task) {
    (void)task;
    return 0;
  }
};

// The largest program a running peer may be checked as: a client's executable over it is refused
// unread (errSecCSTooBig), so no peer makes a check read more.
inline constexpr uint64_t kDefaultMaxClientProgramSize = uint64_t(256) << 20;

class SystemCodeSigning final : public CodeSigning {
 public:
  struct Options {
    // The anchors; none means TrustStore::system() at each check (the root may change in tests).
    std::optional<TrustStore> trust;
    std::string procRoot = "/proc";
    uint64_t maxProgramSize = kDefaultMaxClientProgramSize;
    std::chrono::milliseconds budget{10000};  // per check of one executable
    std::shared_ptr<DigestCache> cache = std::make_shared<DigestCache>();
    // The folders trusted libraries are loaded from (each ending in '/'); none means
    // trustedLibraryFolders() at each check (the root may change in tests).
    std::optional<std::vector<std::string>> libraryFolders;
  };

  SystemCodeSigning();
  explicit SystemCodeSigning(Options options);
  // The process-wide instance with the default options.
  static std::shared_ptr<SystemCodeSigning> shared();

  SecTaskRef createTask(const AuditToken& token) override;
  int validate(const SecTaskRef& task, std::string_view requirement) override;
  int satisfiesAsLastValidated(const SecTaskRef& task, std::string_view requirement) override;
  void prepare(const AuditToken& token) override;
  int recheck(const SecTaskRef& task) override;

  const Options& options() const { return options_; }

 private:
  int inspect(const SecTask& task, const struct stat& executable) const;
  Options options_;
};

// The system's checks through SystemCodeSigning::shared().
SecTaskRef SecTaskCreateWithAuditToken(std::nullptr_t allocator, const AuditToken& token);
int SecTaskValidateForRequirement(const SecTaskRef& task, std::string_view requirement);

// Whether the kernel says that no process of pid's own user (unless that user is root) can take the
// process over now, so that what its connections carry comes from its program:
// - it is not dumpable: its /proc/<pid> files belong to root. A dumpable process's belong to its
//   user, whose other processes may then attach to it, read and write its memory and take its
//   descriptors (pidfd_getfd), a connected socket among them;
// - it is not traced (TracerPid 0);
// - it runs under no seccomp filter (nor in strict mode): the product's programs install none, so a
//   filter was put there by whoever started it, and may answer the program's calls in their stead
//   (a prctl(PR_SET_DUMPABLE, 0) turned into a success that does nothing). A kernel without a
//   Seccomp line in status has no filters to install.
// errSecSuccess; errSecCSGuestInvalid, with what was found in reason; errSecCSNoSuchCode when the
// process is gone. One stat and one read of small /proc entries that anyone may read, whatever the
// caller's privilege: cheap enough to ask before acting on each request of a peer. Says nothing of
// the process's code (checkProcessCode) nor of which process the pid names now (compare its start
// time with the one recorded). Thread-safe.
int checkCannotBeTakenOver(const proc::ProcFs& fs, pid_t pid, std::string* reason = nullptr);

// Whether an environment entry ("NAME=value") is one through which the loader takes code.
bool isLoaderVariable(std::string_view entry);

// The system's library folders and the product's bundle under the root, each ending in '/'.
std::vector<std::string> trustedLibraryFolders();

// Library validation of one process (see above): errSecSuccess, errSecCSGuestInvalid with what was
// found in reason, or errSecCSNoSuchCode when the process is gone. executable is the identity of
// the file the process runs; privateReader says that a refusal to read the mappings of this peer
// (a non-dumpable process of the checker's own user, for an unprivileged checker) is no finding.
int checkMappedCode(const proc::ProcFs& fs, pid_t pid, const proc::FileIdentity& executable,
                    const std::vector<std::string>& libraryFolders, bool privateReader, std::string* reason = nullptr);

// Everything that tells whether a process may run code other than its program's and the trusted
// libraries': it is traced, was started with loader variables, or fails library validation
// (checkMappedCode). The same results and arguments as checkMappedCode; privateReader also lets
// an environment this checker may not read pass. Used wherever a process is judged by the
// signature of its program: admission of peers and the source of a network flow.
int checkProcessCode(const proc::ProcFs& fs, pid_t pid, const proc::FileIdentity& executable,
                     const std::vector<std::string>& libraryFolders, bool privateReader, std::string* reason = nullptr);

}  // namespace platform::codesign
