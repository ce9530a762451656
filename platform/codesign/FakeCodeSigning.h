// A scripted CodeSigning for tests of the services that admit peers: the test says how the
// process behind each pid is signed (or that it is unsigned, or that the service is to answer a
// fixed status), and requirements are evaluated against that, with no process or file read.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <variant>

#include "platform/codesign/SecTask.h"

namespace platform::codesign {

class FakeCodeSigning final : public CodeSigning {
 public:
  // The process with pid is signed as info.
  void setSigning(pid_t pid, SigningInfo info);
  // Every validation of pid's task answers status (errSecCSUnsigned, errSecCSGuestInvalid, ...).
  void setStatus(pid_t pid, int status);
  // No task can be made for pid (a process that is gone).
  void forget(pid_t pid);

  // How often each pid was prepared and validated.
  int preparations(pid_t pid) const;
  int validations(pid_t pid) const;

  SecTaskRef createTask(const AuditToken& token) override;
  int validate(const SecTaskRef& task, std::string_view requirement) override;
  void prepare(const AuditToken& token) override;

 private:
  mutable std::mutex mu_;
  std::map<pid_t, std::variant<SigningInfo, int>> table_;
  std::map<pid_t, int> preparations_, validations_;
};

}  // namespace platform::codesign
