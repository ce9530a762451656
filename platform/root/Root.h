// The root directory R under which every absolute path of the system lives (so tests and several
// installations can run side by side on one machine without touching the real "/").
//
// R comes from the environment variable AEGIRON_ROOT, read once on first use; unset or empty means
// "/". A relative AEGIRON_ROOT is made absolute against the working directory at that moment.
// Tests override R in-process with setRoot() or, preferably, a ScopedRoot.
//
// Paths: path() maps an absolute system path ("/Library/Logs") to the same path under R
// ("<R>/Library/Logs"). Runs of slashes collapse to one and a trailing slash is dropped, so the result
// never contains "//". A relative path is not a system path: it is returned unchanged (normalised the
// same way), so callers that already hold a path under R or relative to their working directory are
// not redirected a second time. path() is not idempotent on absolute paths: map each path once.
//
// Thread-safety: every function may be called from any thread; setRoot() while other threads map
// paths is safe but gives them either the old or the new root.
#pragma once

#include <string>
#include <string_view>

namespace platform::root {

// R itself: an absolute path without a trailing slash, or "/".
std::string directory();

// Replaces R for this process (tests). An empty path means "/"; a relative one is made absolute.
void setRoot(std::string_view root);

// "/Library/Application Support/Aegiron" -> "<R>/Library/Application Support/Aegiron".
std::string path(std::string_view absolutePath);

// The other way, for what users are shown: a path under R as the system names it
// ("<R>/Users/demo/a.txt" -> "/Users/demo/a.txt", R itself -> "/"); any other path unchanged.
std::string systemPath(std::string_view pathUnderRoot);

// True when name can be used as one path component of a user folder: not empty, not "." or "..",
// no '/', no NUL.
bool isValidUserName(std::string_view name);

// The home folder of a user: "<R>/Users/<name>". Throws std::invalid_argument when
// isValidUserName(name) is false (a name like "../x" must never reach outside "Users").
std::string homeOf(std::string_view userName);

// The name of the process's effective user (the decimal uid when the user database has none).
std::string effectiveUserName();

// A runtime folder or socket below "<R>/var/run": runPath("distnote") -> "<R>/var/run/distnote",
// runPath("xpc/svc.sock") -> "<R>/var/run/xpc/svc.sock"; runPath("") -> "<R>/var/run".
std::string runPath(std::string_view relative = {});

// Sets R for the lifetime of the object and restores the previous root afterwards.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::string_view root);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::string previous_;
};

}  // namespace platform::root
