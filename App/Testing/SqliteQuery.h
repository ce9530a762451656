// What the sqlite3 tool prints for a query on a database file (read-only), for tests that check a
// table the way another SQLite client sees it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/proc/Child.h"

inline std::string sqliteQuery(const std::string& databasePath, const std::string& query) {
  platform::proc::SpawnOptions options;
  options.path = "/usr/bin/sqlite3";
  options.argv = {"sqlite3", "-readonly", databasePath, query};
  options.stdoutMode = platform::proc::Stdio::Pipe;
  auto child = platform::proc::Child::spawn(std::move(options));
  if (!child) return "cannot run sqlite3: " + child.error().description();
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(child.value()->stdoutFd(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(chunk, size_t(n));
  }
  child.value()->waitForExit();
  return out;
}
