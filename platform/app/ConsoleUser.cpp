/*
 * Finds the session's user name by trying the in-process override, then the environment variable,
 * then the password database, and derives the home folder from the result. The override is shared
 * by all threads and guarded by one mutex.
 */
#include "platform/app/ConsoleUser.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/root/Root.h"

namespace platform::app {

namespace {

std::mutex& mu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::optional<std::string> override_;

}  // namespace

std::string consoleUserName() {
  {
    std::lock_guard lock(mu());
    if (override_) return *override_;
  }
  if (const char* name = std::getenv(kConsoleUserVariable); name && root::isValidUserName(name)) return name;
  uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the uid has no entry, leaving found null, so both are tested.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      root::isValidUserName(found->pw_name))
    return found->pw_name;
  // Last resort: uid 1000 without a usable name yields "1000".
  return std::to_string(uid);
}

std::string consoleUserHome() { return root::homeOf(consoleUserName()); }

ScopedConsoleUser::ScopedConsoleUser(const std::string& name) {
  std::lock_guard lock(mu());
  // Keeping the earlier override lets scopes nest, provided they end in reverse order.
  previous_ = override_;
  override_ = name;
}

ScopedConsoleUser::~ScopedConsoleUser() {
  std::lock_guard lock(mu());
  override_ = previous_;
}

}  // namespace platform::app
