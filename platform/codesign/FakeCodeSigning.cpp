/*
 * Answers code-signing queries from one table that maps a pid to a SigningInfo or a fixed status;
 * the latest setter call for a pid wins, and one mutex guards table and counters.
 */
#include "platform/codesign/FakeCodeSigning.h"

#include "platform/codesign/Requirement.h"

namespace platform::codesign {

void FakeCodeSigning::setSigning(pid_t pid, SigningInfo info) {
  std::lock_guard lock(mu_);
  table_[pid] = std::move(info);
}

void FakeCodeSigning::setStatus(pid_t pid, int status) {
  std::lock_guard lock(mu_);
  table_[pid] = status;
}

void FakeCodeSigning::forget(pid_t pid) {
  std::lock_guard lock(mu_);
  // The pid's counters stay, so its calls can still be read afterwards.
  table_.erase(pid);
}

int FakeCodeSigning::preparations(pid_t pid) const {
  std::lock_guard lock(mu_);
  auto it = preparations_.find(pid);
  return it == preparations_.end() ? 0 : it->second;
}

int FakeCodeSigning::validations(pid_t pid) const {
  std::lock_guard lock(mu_);
  auto it = validations_.find(pid);
  return it == validations_.end() ? 0 : it->second;
}

SecTaskRef FakeCodeSigning::createTask(const AuditToken& token) {
  std::lock_guard lock(mu_);
  // A pid scripted with a status still gets a task; validate then reports that status.
  if (token.pid() <= 0 || !table_.count(token.pid())) return nullptr;
  return std::make_shared<SecTask>(token, "/fake/" + std::to_string(token.pid()));
}

int FakeCodeSigning::validate(const SecTaskRef& task, std::string_view requirement) {
  if (!task) return errSecCSNoSuchCode;
  // Parsed before counting, so a null task or malformed requirement leaves validations()
  // unchanged, even for a pid with a fixed status.
  auto req = Requirement::parse(requirement);
  if (!req) return errSecCSReqInvalid;
  std::lock_guard lock(mu_);
  ++validations_[task->pid()];
  auto it = table_.find(task->pid());
  // Reached when forget() ran after the task was made; the call has been counted.
  if (it == table_.end()) return errSecCSNoSuchCode;
  if (auto status = std::get_if<int>(&it->second)) return *status;
  return req->isSatisfiedBy(std::get<SigningInfo>(it->second)) ? errSecSuccess : errSecCSReqFailed;
}

void FakeCodeSigning::prepare(const AuditToken& token) {
  std::lock_guard lock(mu_);
  ++preparations_[token.pid()];
}

}  // namespace platform::codesign
