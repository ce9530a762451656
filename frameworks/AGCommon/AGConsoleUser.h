// The console user: the user of the active graphical session, as the login manager records it for
// the machine's seat ("<R>/run/systemd/seats/seat0", its line "ACTIVE_UID=<uid>"; the file must be
// root's and closed to others). The daemon starts the monitor as that user only, and takes the
// user's home folder (message 620) only from that user or root. A root daemon never starts a
// user's program as root, so while no graphical session is active there is no console user.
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

// The uid of the active graphical session's user; none without one (or when it is root's).
std::optional<uid_t> AGActiveConsoleUid();
// That user, with the home folder of the user database, or else storedHome when that folder is the
// user's (its group: the folder's, else the user database's, else the uid).
std::optional<AGConsoleUser> AGActiveConsoleUser(const std::optional<std::string>& storedHome);

// This process's environment with HOME, USER and LOGNAME set for the user.
std::vector<std::string> AGEnvironmentForUser(const AGConsoleUser& user);
