// The user the daemon starts the user's programs as: the owner of the home folder the application
// named (message 620). A root daemon never starts a user's program as root, so while no such user
// is known (no home folder, or one that is not a folder or belongs to root) there is none.
//
// Thread-safety: plain functions, safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct AGConsoleUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // from the user database; the decimal uid when it has none
  // uid and gid are the folder's owner and group.
  std::string home;
};

// The owner of the folder home (as the kernel resolves the path), when it is not root.
std::optional<AGConsoleUser> AGConsoleUserOfHome(const std::optional<std::string>& home);

// This process's environment with HOME, USER and LOGNAME set for the user.
std::vector<std::string> AGEnvironmentForUser(const AGConsoleUser& user);
