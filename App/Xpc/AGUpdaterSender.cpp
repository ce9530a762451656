/*
 * Decides whether the process behind an updater notification may be believed. accepts() lets root
 * through at once; for a process of the same effective user it fetches the audit token and tests
 * the running code against the string requirement() builds. Callers reach the check through
 * shared(), which returns the installed instance or a built-in one.
 */
#include "App/Xpc/AGUpdaterSender.h"

#include <unistd.h>

#include <atomic>

#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"

namespace {

// The daemon admits its node 5 by this identifier, signed by the maker (its certificate's name or
// its team).
constexpr const char* kUpdaterIdentifier = "com.veltrano.Aegiron.update";
constexpr const char* kMakerCertificateName = "Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)";
constexpr const char* kMakerTeam = "Q7XW2LM4PZ";

std::atomic<AGUpdaterSender*> installed{nullptr};

}  // namespace

std::string AGUpdaterSender::requirement() {
  // The parentheses make the identifier compulsory for both ways of naming the maker.
  return std::string("identifier \"") + kUpdaterIdentifier + "\" and (anchor apple generic and certificate leaf [subject.OU] = \"" +
         kMakerTeam + "\" or anchor trusted and certificate leaf [subject.CN] = \"" + kMakerCertificateName + "\")";
}

bool AGUpdaterSender::accepts(pid_t pid, uid_t uid) const {
  if (uid == 0) return true;
  bool accepted = false;
  if (uid == ::geteuid() && pid > 0) {
    // The pid may by now belong to a different process, so the token's own uid must match the
    // reported one too.
    if (auto token = platform::codesign::auditTokenForPid(pid); token && token->euid() == uid) {
      auto task = platform::codesign::SecTaskCreateWithAuditToken(nullptr, token.value());
      accepted = task && platform::codesign::SecTaskValidateForRequirement(task, requirement()) == 0;
    }
  }
  if (!accepted) AG_LOG("an updater's notification from pid %d (uid %u), not the product's updater: ignored", int(pid), unsigned(uid));
  return accepted;
}

AGUpdaterSender& AGUpdaterSender::shared() {
  static AGUpdaterSender real;
  AGUpdaterSender* s = installed.load();
  return s ? *s : real;
}

AGUpdaterSender* AGUpdaterSender::setShared(AGUpdaterSender* instance) { return installed.exchange(instance); }
