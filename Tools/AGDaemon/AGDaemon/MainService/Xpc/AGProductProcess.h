// Whether a running process is one of the product's programs: its executable's signature satisfies
// the daemon's client requirements (the first or the second, as at admission) and it is signed with
// one of the given identifiers. For senders the daemon cannot admit through a connection, such as
// the posters of distributed notifications, whose pid and uid the kernel reports.
//
// The process is named by its pid and the uid it was seen with: a process that has exited, whose pid
// now names another process, or that runs as another user is not the product's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

bool AGIsProductProcess(pid_t pid, uid_t uid, const std::vector<std::string>& identifiers);
