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
// - it is not traced (TracerPid) and was not started with loader variables (any LD_* variable, or
//   GCONV_PATH, in its environment), through which another program of the same user could have
//   put its own code into it;
// - the signature of the executable the process actually runs (opened through the process, so
//   replacing the file on disk after the start does not help an impostor), against the signature
//   file beside the executable's path, with the digest cached by file identity, executables over a
//   size bound refused and a time budget per check.
//
// What it cannot see, and what else closes the gap:
// - exec keeps the pid and the start time: a process may connect, write, then exec a signed
//   program and be checked as that program. The XPC listener therefore ignores everything a peer
//   sends before it echoes a nonce sent after admission, from the process that was checked, and
//   compares the executable's identity (device, inode) before and after the check.
// - code put into a signed client after its start by the same user (ptrace, /proc/<pid>/mem): our
//   signed programs make themselves non-dumpable first thing (proc::protectProcess()).
// - a process that rewrites its own environment after loading hides its loader variables; a
//   descriptor duplicated into another process before an exec is not ours to see. Both need code
//   that ran before the signed program, which the two points above keep from the admitted process.
//
// A listener that is not privileged cannot read the environment of a non-dumpable peer of its own
// user; it gains nothing to protect from that peer, and the check is skipped there.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/CodeSignature.h"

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
  // Does the costly part of a later validation of the process (reading its executable) now, so
  // that the validation itself is quick; called off the thread that admits peers. No effect by
  // default.
  virtual void prepare(const AuditToken& token) { (void)token; }
};

class SystemCodeSigning final : public CodeSigning {
 public:
  struct Options {
    // The anchors; none means TrustStore::system() at each check (the root may change in tests).
    std::optional<TrustStore> trust;
    std::string procRoot = "/proc";
    uint64_t maxProgramSize = kDefaultMaxProgramSize;
    std::chrono::milliseconds budget{10000};  // per check of one executable
    std::shared_ptr<DigestCache> cache = std::make_shared<DigestCache>();
  };

  SystemCodeSigning();
  explicit SystemCodeSigning(Options options);
  // The process-wide instance with the default options.
  static std::shared_ptr<SystemCodeSigning> shared();

  SecTaskRef createTask(const AuditToken& token) override;
  int validate(const SecTaskRef& task, std::string_view requirement) override;
  void prepare(const AuditToken& token) override;

  const Options& options() const { return options_; }

 private:
  int inspect(const SecTask& task) const;
  Options options_;
};

// The system's checks through SystemCodeSigning::shared().
SecTaskRef SecTaskCreateWithAuditToken(std::nullptr_t allocator, const AuditToken& token);
int SecTaskValidateForRequirement(const SecTaskRef& task, std::string_view requirement);

// Whether an environment entry ("NAME=value") is one through which the loader takes code.
bool isLoaderVariable(std::string_view entry);

}  // namespace platform::codesign
