// Posts a distributed notification as a program other than the product's updater: when the test
// runs as root, from a child process of its own that has become the user "nobody" (65534); else
// from the test's own process, an unsigned program of the same user. Posts into center's folder;
// returns whether it was sent.
//
//   ASSERT_TRUE(postAsForeignProgram(center, "AppUpgradingNotification"));
#pragma once

#include <sys/types.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/notify/DistributedNotificationCenter.h"

inline bool postAsForeignProgram(platform::notify::DistributedNotificationCenter& center, const std::string& name) {
  if (::geteuid() != 0) return bool(center.post(name));
  // The folder, open before the child leaves root: the test's root is a folder only root may enter,
  // unlike the notification folder itself (open to all).
  int dir = ::open(center.folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const std::string folder = "/proc/self/fd/" + std::to_string(dir);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    platform::notify::DistributedNotificationCenter own(folder);
    ::_exit(own.post(name) ? 0 : 1);
  }
  ::close(dir);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
