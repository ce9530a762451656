#include "platform/root/Root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace platform::root {

namespace {

// Collapses runs of '/' and drops a trailing '/' (except for "/" itself).
std::string normalise(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string makeRoot(std::string_view root) {
  if (root.empty()) return "/";
  std::string r(root);
  if (r.front() != '/') {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) r = std::string(buf) + "/" + r;
  }
  return normalise(r);
}

struct State {
  std::mutex mutex;
  std::string root;
  bool initialised = false;
};

State& state() {
  static State s;
  return s;
}

// Caller holds the mutex.
const std::string& currentLocked(State& s) {
  if (!s.initialised) {
    const char* env = std::getenv("AEGIRON_ROOT");
    s.root = makeRoot(env ? env : "");
    s.initialised = true;
  }
  return s.root;
}

}  // namespace

std::string directory() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return currentLocked(s);
}

void setRoot(std::string_view root) {
  std::string r = makeRoot(root);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.root = std::move(r);
  s.initialised = true;
}

std::string path(std::string_view absolutePath) {
  std::string p = normalise(absolutePath);
  if (p.empty() || p.front() != '/') return p;
  std::string r = directory();
  if (r == "/") return p;
  if (p == "/") return r;
  return r + p;
}

std::string systemPath(std::string_view pathUnderRoot) {
  std::string r = directory();
  if (r == "/" || pathUnderRoot.substr(0, r.size()) != r) return std::string(pathUnderRoot);
  std::string_view rest = pathUnderRoot.substr(r.size());
  if (rest.empty() || rest == "/") return "/";
  return rest.front() == '/' ? std::string(rest) : std::string(pathUnderRoot);
}

bool isValidUserName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string homeOf(std::string_view userName) {
  if (!isValidUserName(userName)) {
    throw std::invalid_argument("invalid user name for a home folder: \"" + std::string(userName) + "\"");
  }
  return path("/Users/" + std::string(userName));
}

std::string effectiveUserName() {
  uid_t uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string runPath(std::string_view relative) {
  return path("/var/run/" + std::string(relative));
}

ScopedRoot::ScopedRoot(std::string_view root) : previous_(directory()) { setRoot(root); }

ScopedRoot::~ScopedRoot() { setRoot(previous_); }

}  // namespace platform::root
