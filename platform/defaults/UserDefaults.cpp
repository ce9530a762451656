/*
 * Keeps an in-memory copy of one property-list file and decides when that copy is still current.
 * The factories turn names into a path and hand it to atPath, which shares live objects through a
 * process-wide map of weak pointers. A read takes mutex_, compares the file's stat stamp with the
 * one saved at the last load, and reloads on a difference. A change takes mutex_, then the folder
 * lock, reloads, edits a copy, writes it, and then replaces values_ and stamp_.
 */
#include "platform/defaults/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <strings.h>

#include "platform/fs/FolderLock.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace platform::defaults {

namespace {

std::string checkedName(std::string_view name, const char* what) {
  if (!root::isValidUserName(name)) {
    throw std::invalid_argument(std::string("invalid ") + what + ": \"" + std::string(name) + "\"");
  }
  return std::string(name);
}

// "a/b.plist" gives "a", "/b.plist" gives "/", and a bare "b.plist" gives ".", so the result can
// be passed to stat and mkdir in each case.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status makeFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Status::success();
  // The search starts at 1 so that a leading slash does not yield an empty first part: "/a/b"
  // makes "/a", then "/a/b". EEXIST counts as success, since a parent may exist already or another
  // process may have just made it.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      // errno is saved first because building the message may change it.
      int err = errno;
      Error e = Error::withDescription(std::string(kErrorDomain), err, "cannot create " + part + ": " + std::strerror(err));
      return e;
    }
    if (slash == std::string::npos) break;
  }
  return Status::success();
}

std::mutex& cacheMutex() {
  static std::mutex m;
  return m;
}
// Weak pointers let an object die with its last user. The map is never destroyed, so it can still
// be used while static objects are torn down at exit.
std::map<std::string, std::weak_ptr<UserDefaults>>& cache() {
  static auto* c = new std::map<std::string, std::weak_ptr<UserDefaults>>;
  return *c;
}

bool stringIsTrue(const std::string& s) {
  return strcasecmp(s.c_str(), "yes") == 0 || strcasecmp(s.c_str(), "true") == 0 || s == "1";
}

}  // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {}

std::shared_ptr<UserDefaults> UserDefaults::atPath(const std::string& path) {
  std::lock_guard lock(cacheMutex());
  // A new path gets an empty weak pointer here, and lock() gives null for that as for an expired
  // one, so both cases go on to make an object. The key is the path text as given, without
  // normalizing.
  auto& slot = cache()[path];
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<UserDefaults>(path);
  slot = made;
  return made;
}

std::shared_ptr<UserDefaults> UserDefaults::forUser(std::string_view bundleId, std::string_view userName) {
  std::string id = checkedName(bundleId, "bundle id");
  return atPath(root::inHome(root::homeOf(checkedName(userName, "user name")), "Library/Preferences/" + id + ".plist"));
}

std::shared_ptr<UserDefaults> UserDefaults::forDaemon(std::string_view bundleId) {
  return atPath(root::path("/Library/Preferences/" + checkedName(bundleId, "bundle id") + ".plist"));
}

std::shared_ptr<UserDefaults> UserDefaults::standard(std::string_view bundleId) {
  if (::geteuid() == 0) return forDaemon(bundleId);
  return forUser(bundleId, root::effectiveUserName());
}

std::string UserDefaults::groupContainerPath(std::string_view groupId, std::string_view userName) {
  return root::inHome(root::homeOf(checkedName(userName, "user name")), "Library/Group Containers") + "/" +
         checkedName(groupId, "group id");
}

// The container is looked up on each call, so the same suite name can give a different file once
// its container folder exists.
std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view suiteName, std::string_view userName) {
  std::string name = checkedName(suiteName, "suite name");
  std::string container = groupContainerPath(name, userName);
  struct stat st {};
  if (::stat(container.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return atPath(container + "/Library/Preferences/" + name + ".plist");
  }
  return forUser(name, userName);
}

// A stat that fails for whatever reason gives the default stamp, the same as a missing file. The
// inode is part of the stamp because a file replaced by rename can keep its size and modification
// time.
UserDefaults::Stamp UserDefaults::stampNow() const {
  struct stat st {};
  Stamp s;
  if (::stat(path_.c_str(), &st) != 0) return s;
  s.exists = true;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// Replaces values_ and stamp_ from disk; the caller holds mutex_. On failure values_ is left
// empty, and corrupt tells bad content (true) from a file that could not be read (false), which
// changeLocked needs to decide whether it may overwrite.
Status UserDefaults::loadLocked(bool& corrupt) const {
  corrupt = false;
  // The stamp is taken before reading: if the file is replaced in between, the saved stamp is the
  // older one and the next refresh reads again. Taken afterwards, it could mark old values as
  // current.
  Stamp before = stampNow();
  // Set even when the load fails, so that an unchanged broken file is not parsed again on every
  // read.
  loaded_ = true;
  stamp_ = before;
  if (!before.exists) {
    values_.clear();
    return Status::success();
  }
  auto read = plist::readFile(path_);
  if (!read) {
    // The file vanished between the stat and the read, so it is treated like one that was missing
    // from the start.
    if (read.error().code == plist::kIO && read.error().userInfo["errno"] == Value(int64_t(ENOENT))) {
      values_.clear();
      stamp_ = Stamp{};
      return Status::success();
    }
    corrupt = read.error().code != plist::kIO;
    values_.clear();
    return read.error();
  }
  if (!read->isDictionary()) {
    corrupt = true;
    values_.clear();
    return Error::withDescription(std::string(kErrorDomain), 1, "defaults file is not a dictionary: " + path_);
  }
  values_ = *read->asDictionary();
  return Status::success();
}

// A load error is dropped here, so readers see an empty dictionary; synchronize() is the call that
// reports it.
void UserDefaults::refreshLocked() const {
  if (loaded_ && stampNow() == stamp_) return;
  bool corrupt;
  (void)loadLocked(corrupt);
}

Value UserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return values_[key];
}

bool UserDefaults::boolValue(std::string_view key) const {
  Value v = object(key);
  // Strings are judged by stringIsTrue alone: "Yes" and "TRUE" count as true, while "2" is false
  // although the number 2 would not go this way.
  if (auto s = v.asString()) return stringIsTrue(*s);
  return v.boolValue();
}

int64_t UserDefaults::integer(std::string_view key) const {
  Value v = object(key);
  // Leading digits are enough: "12abc" gives 12, "abc" gives 0, and a number out of range is
  // clamped to the int64_t limits.
  if (auto s = v.asString()) return std::strtoll(s->c_str(), nullptr, 10);
  return v.int64Value();
}

double UserDefaults::doubleValue(std::string_view key) const {
  Value v = object(key);
  if (auto s = v.asString()) return std::strtod(s->c_str(), nullptr);
  return v.doubleValue();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  Value v = object(key);
  if (auto s = v.asString()) return *s;
  return std::nullopt;
}

std::optional<Data> UserDefaults::data(std::string_view key) const {
  Value v = object(key);
  if (auto d = v.asData()) return *d;
  return std::nullopt;
}

std::optional<Date> UserDefaults::date(std::string_view key) const {
  Value v = object(key);
  if (auto d = v.asDate()) return *d;
  return std::nullopt;
}

std::optional<Array> UserDefaults::array(std::string_view key) const {
  Value v = object(key);
  if (auto a = v.asArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionary(std::string_view key) const {
  Value v = object(key);
  if (auto d = v.asDictionary()) return *d;
  return std::nullopt;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return values_;
}

// Read, modify and write for one key, where a null value pointer means removal. The folder must
// exist before it can be locked, and the lock is held until return so that the reload and the
// write form one step for other users of that lock.
Status UserDefaults::changeLocked(std::string_view key, const Value* value) {
  std::string dir = folderOf(path_);
  if (Status s = makeFolders(dir); !s) return s;
  fs::FolderLock folderLock(dir);
  // Start from what is on disk now, so keys other processes changed are kept.
  bool corrupt = false;
  Status loaded = loadLocked(corrupt);
  if (!loaded && !corrupt) return loaded;  // unreadable (permissions...): do not overwrite it
  // The failed load left values_ empty, so the new file starts with no keys. An earlier ".corrupt"
  // file is replaced by this rename.
  if (corrupt) ::rename(path_.c_str(), (path_ + ".corrupt").c_str());
  Dictionary next = values_;
  // The edit goes to a copy, so values_ does not show a change that has not reached the disk.
  // Removing an absent key returns without writing.
  if (value) next.set(Value(std::string(key)), *value);
  else if (!next.remove(Value(std::string(key)))) return Status::success();
  Status written = plist::writeFile(path_, Value(next), plist::Format::Binary, true, 0600);
  // Reload so that memory matches whatever the file holds after the failed write.
  if (!written) {
    (void)loadLocked(corrupt);
    return written;
  }
  values_ = std::move(next);
  // Saving the stamp of our own write spares the next read a reload.
  stamp_ = stampNow();
  return Status::success();
}

Status UserDefaults::set(std::string_view key, Value value) {
  // Delegated before locking, because remove() takes mutex_ itself and the mutex is not recursive.
  if (value.isNull()) return remove(key);
  // Refuse what cannot be stored before touching anything.
  if (auto encoded = plist::encodeBinary(value); !encoded) return encoded.error();
  std::lock_guard lock(mutex_);
  return changeLocked(key, &value);
}

Status UserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return changeLocked(key, nullptr);
}

// Loads without comparing stamps, unlike the readers, and passes the error on.
Status UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  bool corrupt;
  return loadLocked(corrupt);
}

}  // namespace platform::defaults
