// Code-signing checks of a running process, named by its audit token.
//
// The audit token is the eight-word identity of a peer process taken when its connection was
// accepted: [0] audit user id, [1] effective uid, [2] effective gid, [3] real uid, [4] real gid,
// [5] pid, [6] session id, [7] pid version (the low 32 bits of the process's start time, so a pid
// reused by a new process no longer matches).
//
// A task is created only while the process named by the token still runs with the same start time.
// Its signature is checked on the executable the process actually runs (opened through the
// process, so replacing the file on disk after the start does not help an impostor), against the
// signature file beside the executable's path.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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

// The token of a running process (what a listener records for a peer). Fails when the process is
// gone.
Result<AuditToken> auditTokenForPid(pid_t pid);

class SecTask {
 public:
  const AuditToken& token() const { return token_; }
  pid_t pid() const { return token_.pid(); }
  // "<SecTask pid=... exe=...>"
  std::string description() const;

 private:
  friend std::shared_ptr<SecTask> SecTaskCreateWithAuditToken(std::nullptr_t, const AuditToken&);
  friend int SecTaskValidateForRequirement(const std::shared_ptr<SecTask>&, std::string_view);
  AuditToken token_;
  std::string executablePath_;
};
using SecTaskRef = std::shared_ptr<SecTask>;

// Null when the token names no running process or the pid's start time differs from word 7.
SecTaskRef SecTaskCreateWithAuditToken(std::nullptr_t allocator, const AuditToken& token);

// 0 when the task's running executable has a valid signature that satisfies requirement;
// errSecCSReqFailed when it does not; errSecCSReqInvalid for a bad requirement text;
// errSecCSUnsigned / errSecCSSignatureFailed for missing or broken signatures;
// errSecCSNoSuchCode when the process is gone or was replaced since the token was taken.
int SecTaskValidateForRequirement(const SecTaskRef& task, std::string_view requirement);

// The validation entry point as a program resolves it at run time; tests replace it (an empty
// function means the service is unavailable).
using ValidateFunction = std::function<int(const SecTaskRef&, std::string_view)>;
ValidateFunction& validateForRequirementResolver();

// Where processes are read from ("/proc" by default; tests may point it at a fixture).
void setProcRoot(std::string path);

}  // namespace platform::codesign
