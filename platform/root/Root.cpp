/*
 * Turns a system path name into a Linux path in steps: normalise() cleans the text, mapPlace()
 * chooses the table row, and mapInHome() takes over for what lies below a home. The root is shared
 * state behind a mutex; path() takes a copy of it first, so the lock is not held while folders are
 * looked up. Only the Documents, Downloads and Desktop folders need the file system: userFolder()
 * walks down from the home by descriptors and falls back to the English name when a step fails.
 */
#include "platform/root/Root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/root/UserDirs.h"

namespace platform::root {

namespace {

// Collapses runs of '/' and drops a trailing '/' (except for "/" itself).
std::string normalise(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    // Compares with the last character kept, so "//a///b/" becomes "/a/b/" here and "/a/b" below.
    // "." and ".." stay as they are.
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

// initialised is set by the first use or by setRoot(), whichever comes first; after an early
// setRoot() the environment is never read.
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

// The system's places and where each lives on Linux (both absolute; see Root.h). "/Users" and what
// lies below a home are mapped by mapUsers().
struct Place {
  std::string_view system;
  std::string_view here;
};
constexpr Place kPlaces[] = {
    {"/Applications", "/opt"},
    {"/Library/Application Support/Aegiron", "/var/lib/aegiron"},
    {"/Library/Caches", "/var/cache/aegiron"},
    {"/Library/Logs", "/var/log/aegiron"},
    {"/Library/LaunchDaemons", "/etc/aegiron/LaunchDaemons"},
    {"/Library/LaunchAgents", "/etc/aegiron/LaunchAgents"},
    {"/Library/Preferences", "/etc/aegiron/Preferences"},
    {"/var/run", "/run/aegiron"},
    {"/var/db", "/var/lib/aegiron/db"},
    {"/bin/launchctl", "/usr/local/sbin/launchctl"},
    {"/bin/aglaunchd", "/usr/local/sbin/aglaunchd"},
};
// Below a home (relative to it).
constexpr Place kHomePlaces[] = {
    {".trash", kTrashInHome},
    {"Library/Caches", ".cache/aegiron"},
    {"Library", ".config/aegiron"},
};
constexpr std::string_view kUsers = "/Users";
constexpr std::string_view kHomes = "/home";

// Whether p is prefix or lies below it (whole components); rest gets what follows ("" or "/...").
bool within(std::string_view p, std::string_view prefix, std::string_view& rest) {
  if (!p.starts_with(prefix)) return false;
  rest = p.substr(prefix.size());
  // The rest must be empty or start at a slash: "/Library/CachesX" leaves "X" after
  // "/Library/Caches" and is refused. rest has been overwritten even then, so callers may use it
  // only after true.
  return rest.empty() || rest.front() == '/' || prefix.back() == '/';
}

// rel: a normalised path relative to home ("" or "a/b"); the result is an absolute path under home.
std::string mapInHome(std::string_view home, std::string_view rel) {
  std::string h(home);
  if (rel.empty()) return h;
  // "Downloads/a/b" splits into "Downloads" and "/a/b"; without a slash, find() gives npos and the
  // whole text is the first component.
  std::string_view first = rel.substr(0, rel.find('/'));
  std::string_view after = rel.substr(first.size());
  static constexpr struct {
    std::string_view name;
    UserFolder folder;
  } kFolders[] = {{"Documents", UserFolder::Documents}, {"Downloads", UserFolder::Downloads}, {"Desktop", UserFolder::Desktop}};
  for (const auto& f : kFolders) {
    if (first == f.name) return userFolder(h, f.folder) + std::string(after);
  }
  // The first match wins here, so "Library/Caches" has to stand before "Library" in the table;
  // otherwise "Library/Caches/c" would end up in ".config/aegiron/Caches/c".
  for (const auto& place : kHomePlaces) {
    std::string_view rest;
    if (within(rel, place.system, rest)) return h + "/" + std::string(place.here) + std::string(rest);
  }
  return h + "/" + std::string(rel);
}

// p: normalised and absolute. The Linux name of the place p names, without the root.
std::string mapPlace(std::string_view p, std::string_view root) {
  std::string_view rest;
  if (within(p, kUsers, rest)) {
    if (rest.empty()) return std::string(root) + std::string(kHomes);
    // rest starts with a slash here. With root "/tmp/r", "/Users/ann/Library/Logs/x" gives the
    // name "ann" and below "Library/Logs/x", hence "/tmp/r/home/ann/.config/aegiron/Logs/x".
    rest.remove_prefix(1);
    std::string_view name = rest.substr(0, rest.find('/'));
    std::string_view below = rest.substr(name.size());
    if (!below.empty()) below.remove_prefix(1);
    return mapInHome(std::string(root) + std::string(kHomes) + "/" + std::string(name), below);
  }
  const Place* best = nullptr;
  std::string_view bestRest;
  for (const auto& place : kPlaces) {
    // The longest match is chosen whatever the row order. Its remainder is saved in bestRest
    // because later calls of within() may overwrite rest.
    if (within(p, place.system, rest) && (!best || place.system.size() > best->system.size())) {
      best = &place;
      bestRest = rest;
    }
  }
  if (best) return std::string(root) + std::string(best->here) + std::string(bestRest);
  return std::string(root) + std::string(p);
}

// A no-follow open of one component below dir.
int openBelow(int dir, const std::string& name, int flags) {
  // O_NOFOLLOW guards only the last component, so a name with a slash could still pass through a
  // link; ".." would leave dir.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return -1;
  return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// Owns one descriptor and closes it once, hence no copies. A negative value from a failed open may
// be held and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The text of "<home>/.config/user-dirs.dirs" when it is a regular file of owner or root.
std::optional<std::string> readUserDirs(int homeFd, uid_t owner) {
  Fd config(openBelow(homeFd, ".config", O_RDONLY | O_DIRECTORY));
  if (config.get() < 0) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the type is only
  // known from fstat() afterwards, which examines the opened file itself and not the name.
  Fd file(openBelow(config.get(), "user-dirs.dirs", O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != owner && st.st_uid != 0) return std::nullopt;
  std::string text(kMaxUserDirsBytes, '\0');
  size_t got = 0;
  // One read may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. A longer file is cut at the limit, not refused.
  while (got < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// The components of a path relative to the home, or nullopt when one is "." or "..".
std::optional<std::vector<std::string>> componentsOf(std::string_view rel) {
  std::vector<std::string> parts;
  while (!rel.empty()) {
    size_t end = rel.find('/');
    std::string_view part = rel.substr(0, end);
    rel = end == std::string_view::npos ? std::string_view{} : rel.substr(end + 1);
    // Empty parts are skipped, so "a//b" gives "a" and "b", and "" gives an empty list, which
    // userFolder() refuses.
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

}  // namespace

std::string directory() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The string is copied before the lock is released, so the caller holds no reference to text
  // that setRoot() may replace.
  return currentLocked(s);
}

void setRoot(std::string_view root) {
  std::string r = makeRoot(root);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.root = std::move(r);
  s.initialised = true;
}

std::string under(std::string_view root, std::string_view absolutePath) {
  std::string p = normalise(absolutePath);
  if (p.empty() || p.front() != '/') return p;
  std::string r = makeRoot(root);
  if (p == "/") return r;
  // The root "/" is passed on as an empty prefix; otherwise "/Applications" would become "//opt".
  return mapPlace(p, r == "/" ? std::string_view{} : std::string_view(r));
}

std::string path(std::string_view absolutePath) { return under(directory(), absolutePath); }

std::string systemPath(std::string_view pathUnderRoot) {
  std::string r = directory();
  if (r == "/" || pathUnderRoot.substr(0, r.size()) != r) return std::string(pathUnderRoot);
  std::string_view rest = pathUnderRoot.substr(r.size());
  if (rest.empty() || rest == "/") return "/";
  // The comparison above is plain text. With root "/tmp/r", "/tmp/rx/a" leaves "x/a", which does
  // not start at a slash, so the path is outside the root and returned unchanged.
  return rest.front() == '/' ? std::string(rest) : std::string(pathUnderRoot);
}

bool isValidUserName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string usersFolder() { return path(kUsers); }

std::string homeOf(std::string_view userName) {
  if (!isValidUserName(userName)) {
    throw std::invalid_argument("invalid user name for a home folder: \"" + std::string(userName) + "\"");
  }
  return path(std::string(kUsers) + "/" + std::string(userName));
}

std::string inHome(std::string_view home, std::string_view relative) {
  // mapInHome() expects no leading slash, so "/Downloads" is treated like "Downloads", and "/"
  // becomes empty and names the home itself.
  std::string rel = normalise(relative);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return mapInHome(normalise(home), rel);
}

std::string belowHome(std::string_view relative) {
  std::string rel = normalise(relative);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  // Uses the same table and first-match order as mapInHome(), but leaves out the user folders,
  // whose place cannot be told without a particular home.
  for (const auto& place : kHomePlaces) {
    std::string_view rest;
    if (within(rel, place.system, rest)) return std::string(place.here) + std::string(rest);
  }
  return rel;
}

std::string userFolder(std::string_view homePath, UserFolder which) {
  const std::string home = normalise(homePath);
  const char* english = which == UserFolder::Documents ? "Documents" : which == UserFolder::Downloads ? "Downloads" : "Desktop";
  const std::string fallback = home + "/" + english;
  // The later opens start from this descriptor, so renaming the home meanwhile cannot redirect
  // them. A home that is itself a link gives the fallback.
  Fd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat homeSt {};
  if (homeFd.get() < 0 || ::fstat(homeFd.get(), &homeSt) != 0) return fallback;
  auto text = readUserDirs(homeFd.get(), homeSt.st_uid);
  if (!text) return fallback;
  UserDirs dirs = parseUserDirs(*text);
  const auto& named = which == UserFolder::Documents ? dirs.documents : which == UserFolder::Downloads ? dirs.download : dirs.desktop;
  if (!named) return fallback;
  // An absolute name is a Linux name: inside the home when it starts with the home's own name.
  std::string rel;
  if (named->inHome) {
    rel = named->path;
  } else {
    // For home "/tmp/r/home/ann" under root "/tmp/r", linuxHome is "/home/ann", and the value
    // "/home/ann/dl" leaves "/dl", so rel is "dl". The home itself is refused, and so is a home of
    // "/", whose remainder would have no leading slash to drop.
    std::string linuxHome = systemPath(home);
    std::string_view rest;
    std::string value = normalise(named->path);
    if (!within(value, linuxHome, rest) || rest.empty() || linuxHome == "/") return fallback;
    rel = std::string(rest.substr(1));
  }
  auto parts = componentsOf(rel);
  if (!parts || parts->empty()) return fallback;
  int dir = homeFd.get();
  // dir only borrows a descriptor, so each Fd must live until the next component is opened below
  // it. The pointers let the vector grow although Fd cannot be copied or moved.
  std::vector<std::unique_ptr<Fd>> opened;
  for (const auto& part : *parts) {
    opened.push_back(std::make_unique<Fd>(openBelow(dir, part, O_RDONLY | O_DIRECTORY)));
    dir = opened.back()->get();
    if (dir < 0) return fallback;
  }
  struct stat st {};
  // The owner is compared with the home's owner, not with the user running this process.
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != homeSt.st_uid) return fallback;
  std::string found = home;
  for (const auto& part : *parts) found += "/" + part;
  return found;
}

std::string effectiveUserName() {
  uid_t uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r() also returns 0 when there is no entry, leaving found null. The name points into
  // buf, so it is copied into the returned string before buf goes away.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string runPath(std::string_view relative) {
  // An empty relative gives "/var/run/", whose trailing slash is dropped during mapping.
  return path("/var/run/" + std::string(relative));
}

// The old root is saved before the body replaces it. Nested objects must end in reverse order, or
// an older root comes back too early.
ScopedRoot::ScopedRoot(std::string_view root) : previous_(directory()) { setRoot(root); }

ScopedRoot::~ScopedRoot() { setRoot(previous_); }

}  // namespace platform::root
