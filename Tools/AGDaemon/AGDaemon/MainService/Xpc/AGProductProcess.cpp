/*
 * Looks a process up by pid, compares its user, then puts its signature to the daemon's client
 * requirements and to the given identifiers; every failed step answers false.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGProductProcess.h"

#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"

bool AGIsProductProcess(pid_t pid, uid_t uid, const std::vector<std::string>& identifiers) {
  if (pid <= 0 || identifiers.empty()) return false;
  auto token = platform::codesign::auditTokenForPid(pid);
  // A pid reused by another user's process is caught here, before its signature is read.
  if (!token || token->euid() != uid) return false;
  auto task = platform::codesign::SecTaskCreateWithAuditToken(nullptr, token.value());
  if (!task) return false;
  if (platform::codesign::SecTaskValidateForRequirement(task, AGServiceDelegate::requirement1(AGCertificateNameSetting())) != 0 &&
      platform::codesign::SecTaskValidateForRequirement(task, AGServiceDelegate::requirement2()) != 0)
    return false;
  // Identifiers "a" and "b" become: identifier "a" or identifier "b".
  std::string ids;
  for (const auto& id : identifiers) {
    if (!ids.empty()) ids += " or ";
    std::string quoted = "\"";
    for (char c : id) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    ids += "identifier " + quoted + "\"";
  }
  return platform::codesign::SecTaskValidateForRequirement(task, ids) == 0;
}
