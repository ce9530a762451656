/*
 * Matches a path named by a client against a fixed table of places, or of job folders, and opens
 * what it names. Both openers split the path into components and compare whole components, then
 * open the parent folder through ag_safe and judge the last name inside it by its lstat. The
 * table's anchors leave out the root and the home, whose own components are put in front at
 * lookup. openItem hands back the held folder and a name for the caller to act on; openJobPlist
 * hands back the bytes and both paths of the plist it checked. Refusals carry EPERM in the POSIX
 * domain with the reason as text.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGProductPlaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/Transfer/AGSafeFiles.h"
#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

using platform::Error;
using platform::Result;
using platform::fs::posixError;

namespace {

constexpr int kRefused = EPERM;

Error refused(const std::string& path, const std::string& why) {
  return Error::withDescription(std::string(platform::fs::kPosixErrorDomain), kRefused, path + ": " + why);
}

// compare cuts the count to the characters present, so a string shorter than the prefix is unequal
// rather than an error.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would otherwise wrap and compare would
  // throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// accepts sees just the first component below the anchor; names further down are not judged.
struct Place {
  bool inHome;
  std::vector<std::string> anchor;  // components below R or H
  std::function<bool(const std::string& first)> accepts;
};

// The components of a system place where it lives below the root (the root's table).
std::vector<std::string> linuxParts(const char* systemPlace) {
  // Asked with the root "/" so that the result holds no component of the actual root, which
  // openItem adds itself.
  return AGProductPlaces::components(platform::root::under("/", systemPlace)).value_or(std::vector<std::string>{});
}

// The components of a home's place where the root's table puts it below the home.
std::vector<std::string> homeParts(const char* relative) {
  // The slash is put in front because components takes absolute paths only.
  return AGProductPlaces::components("/" + platform::root::belowHome(relative)).value_or(std::vector<std::string>{});
}

const std::vector<Place>& places() {
  // The support folder's last component is the accepted name and the rest the anchor:
  // "/var/lib/aegiron" gives {"var", "lib"} and "aegiron". Being static, it can be used by the
  // lambda below without a capture.
  static const std::vector<std::string> support = linuxParts("/Library/Application Support/Aegiron");
  static const auto* list = new std::vector<Place>{
      {false, linuxParts("/Applications"), [](const std::string& n) { return n == "Aegiron.app"; }},
      {false, std::vector<std::string>(support.begin(), support.end() - 1),
       [](const std::string& n) { return n == support.back(); }},
      {false, linuxParts("/Library/Logs"), [](const std::string& n) { return AGProductPlaces::isProductName(n); }},
      {false, linuxParts("/Library/LaunchDaemons"),
       [](const std::string& n) { return startsWith(n, kAGProductLabelPrefix) && endsWith(n, ".plist"); }},
      {false, linuxParts("/Library/LaunchAgents"),
       [](const std::string& n) { return startsWith(n, kAGProductLabelPrefix) && endsWith(n, ".plist"); }},
      {true, homeParts("Library/Caches"), [](const std::string& n) { return startsWith(n, kAGProductLabelPrefix); }},
      {true, homeParts("Library/Application Support"),
       [](const std::string& n) { return n == "Aegiron" || startsWith(n, kAGProductLabelPrefix); }},
      {true, homeParts("Library/Preferences"), [](const std::string& n) { return startsWith(n, kAGProductLabelPrefix); }},
      {true, homeParts("Library/Logs"), [](const std::string& n) { return AGProductPlaces::isProductName(n); }},
      {true, homeParts("Library/Group Containers"), [](const std::string& n) { return n == "Q7XW2LM4PZ.com.veltrano.Aegiron"; }},
  };
  return *list;
}

// Joins the half-open range [from, to) without a slash at either end; an empty range gives "".
std::string join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Whole components are compared, so {"opt"} is no prefix of {"optional", "x"}. Equal lists count
// as a prefix, so callers that need something below it check the sizes too.
bool prefixOf(const std::vector<std::string>& prefix, const std::vector<std::string>& parts) {
  if (prefix.size() > parts.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != parts[i]) return false;
  return true;
}

bool ownedByDaemon(const struct stat& st, uid_t daemonUid) { return st.st_uid == 0 || st.st_uid == daemonUid; }

}  // namespace

AGProductPlaces::AGProductPlaces(std::string root, std::optional<std::string> home, uid_t daemonUid)
    : root_(std::move(root)), home_(std::move(home)), daemonUid_(daemonUid) {
  // An empty home counts as none, which makes openItem skip the home places instead of resolving
  // them against "".
  if (home_ && home_->empty()) home_.reset();
}

bool AGProductPlaces::isProductLabel(const std::string& label) {
  // Stricter than the bare prefix test used for file names: "com.veltrano.Aegiron.x" passes,
  // "com.veltrano.AegironX" does not.
  return label == kAGProductLabelPrefix || startsWith(label, std::string(kAGProductLabelPrefix) + ".");
}

bool AGProductPlaces::isMakerIdentifier(const std::string& identifier) {
  // The bare prefix with nothing after it is refused.
  return identifier.size() > std::string_view(kAGMakerIdentifierPrefix).size() &&
         startsWith(identifier, kAGMakerIdentifierPrefix);
}

bool AGProductPlaces::isProductName(const std::string& name) {
  for (const char* p : {"Aegiron", "AGDaemon", "AGMonitor", "AGUpdate", kAGProductLabelPrefix})
    if (startsWith(name, p)) return true;
  return false;
}

std::optional<std::vector<std::string>> AGProductPlaces::components(const std::string& path) {
  // A NUL would end the path early in system calls taking c_str(), so the path checked would not
  // be the path opened.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 1;
  // Runs up to and including start == size, where the last part is empty: "/a//b/" gives {"a",
  // "b"}, and "/" gives an empty list, not a failure.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    out.push_back(std::move(part));
  }
  return out;
}

// Tries the places in table order and commits to the first whose anchor and first name both match;
// from there on a failure is returned and no later place is tried.
Result<AGPlaceItem> AGProductPlaces::openItem(const std::string& path, bool withHomePlaces) const {
  auto parts = components(path);
  if (!parts) return refused(path, "not an absolute path free of \".\" and \"..\"");
  auto rootParts = components(root_);
  auto homeParts = home_ ? components(*home_) : std::nullopt;
  for (const auto& place : places()) {
    if (place.inHome && (!withHomePlaces || !homeParts)) continue;
    const std::string& base = place.inHome ? *home_ : root_;
    std::vector<std::string> anchor = place.inHome ? *homeParts : *rootParts;
    // Remembers where the base ends, so that the folder can later be named relative to it.
    size_t baseSize = anchor.size();
    anchor.insert(anchor.end(), place.anchor.begin(), place.anchor.end());
    // The path must be longer than the anchor: the anchor folder itself is never an item.
    if (parts->size() <= anchor.size() || !prefixOf(anchor, *parts)) continue;
    // Goes on rather than refusing, since another entry may have the same anchor and accept the
    // name.
    if (!place.accepts((*parts)[anchor.size()])) continue;

    AGPlaceItem item;
    item.path = path;
    item.name = parts->back();
    item.inHome = place.inHome;
    // Only the part below the base is opened without following links. With the root "/" and the
    // anchor {"opt"}, "/opt/Aegiron.app/Contents/x" opens "opt/Aegiron.app/Contents" and leaves
    // "x" as the name.
    auto folder = ag_safe::openFolder(base.empty() ? "/" : base, join(*parts, baseSize, parts->size() - 1));
    if (!folder) {
      if (folder.error().code == ELOOP || folder.error().code == EXDEV)
        return refused(path, "a link is on the way to it");
      return folder.error();
    }
    item.folder = std::move(folder.value());
    auto st = ag_safe::statIn(item.folder.get(), item.name);
    // statIn passes on no errno, so its failure is reported as ENOENT.
    if (!st) return posixError(ENOENT, "open", path);
    item.st = *st;
    bool owned = ownedByDaemon(*st, daemonUid_);
    if (place.inHome) {
      struct stat home {};
      // In a home the owner must be root or whoever owns the home folder; the daemon's user does
      // not count by itself. If the home cannot be examined, only root's items pass.
      owned = st->st_uid == 0 || (::stat(home_->c_str(), &home) == 0 && st->st_uid == home.st_uid);
    }
    if (!owned) return refused(path, "it belongs to user " + std::to_string(st->st_uid));
    return item;
  }
  return refused(path, "not a place of the product");
}

Result<AGJobPlist> AGProductPlaces::openJobPlist(const std::string& systemPath,
                                                 const std::optional<std::string>& expectedLabel) const {
  auto parts = components(systemPath);
  if (!parts) return refused(systemPath, "not an absolute path free of \".\" and \"..\"");
  // Compared with the path as the client wrote it, before the root's table maps it.
  static const std::vector<std::vector<std::string>> folders = {
      {"Library", "LaunchDaemons"},
      {"Library", "LaunchAgents"},
      {"Applications", "Aegiron.app", "Contents", "Resources"},
  };
  bool inFolder = false;
  // The plist must lie directly in one of the folders: "/Library/LaunchDaemons/sub/x.plist" has
  // one component too many.
  for (const auto& f : folders)
    if (parts->size() == f.size() + 1 && prefixOf(f, *parts)) inFolder = true;
  // The path "/" has no components, and back() on an empty list is undefined; such a path is
  // refused just below.
  const std::string& name = parts->empty() ? systemPath : parts->back();
  if (!inFolder || !startsWith(name, kAGProductLabelPrefix) || !endsWith(name, ".plist"))
    return refused(systemPath, "not a job property list of the product");

  auto linuxFolder = components(platform::root::under("/", join(*parts, 0, parts->size() - 1).insert(0, "/")));
  if (!linuxFolder) return refused(systemPath, "not a job property list of the product");
  std::string relFolder = join(*linuxFolder, 0, linuxFolder->size());
  // A root of "/" is dropped here, as it would otherwise give a path beginning with "//".
  std::string realFolder = (root_ == "/" ? std::string() : root_) + "/" + relFolder;
  // Every folder from the job's up to "/" must be root's (or the daemon's) and closed to others
  // (or sticky): launchctl reads the file again by its path.
  for (std::string dir = realFolder;; dir = platform::fs::deletingLastPathComponent(dir)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return posixError(errno, "stat", dir);
    // The sticky bit makes up for write permission because it keeps users from renaming or
    // deleting entries that are not theirs.
    if (!ownedByDaemon(st, daemonUid_) || ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)))
      return refused(systemPath, "the folder " + dir + " is open to other users");
    if (dir == "/" || dir.empty()) break;
  }
  auto folder = ag_safe::openFolder(root_, relFolder);
  if (!folder) return refused(systemPath, "a link is on the way to it");
  auto st = ag_safe::statIn(folder->get(), name);
  if (!st) return posixError(ENOENT, "open", systemPath);
  if (!S_ISREG(st->st_mode)) return refused(systemPath, "not a regular file");
  // The sticky exception for folders does not hold for the file itself.
  if (!ownedByDaemon(*st, daemonUid_) || (st->st_mode & (S_IWGRP | S_IWOTH)))
    return refused(systemPath, "the file is open to other users");
  auto content = ag_safe::readIn(folder->get(), name);
  if (!content) return content.error();
  auto plist = platform::plist::decode(std::string_view(content.value()));
  if (!plist) return refused(systemPath, "not a property list");
  const std::string* label = plist.value()["Label"].asString();
  if (!label || !isProductLabel(*label)) return refused(systemPath, "its job is not the product's");
  // Without an expected label, any label of the product is enough, as when a job is merely
  // unloaded.
  if (expectedLabel && *label != *expectedLabel)
    return refused(systemPath, "its label is " + *label + ", not " + *expectedLabel);
  AGJobPlist job;
  job.systemPath = systemPath;
  job.realPath = realFolder + "/" + name;
  job.label = *label;
  // Callers compare these bytes instead of reading the file a second time.
  job.content = std::move(content.value());
  return job;
}
