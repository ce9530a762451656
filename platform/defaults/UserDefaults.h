// User defaults: a dictionary of property-list values persisted in one binary property list.
//
// Where the file lives (all below the root directory R, see platform/root):
//   forUser(bundleId, user)   R/home/<user>/Library/Preferences/<bundleId>.plist
//   forDaemon(bundleId)       R/Library/Preferences/<bundleId>.plist (a root daemon's own defaults)
//   standard(bundleId)        forDaemon when running as root, otherwise forUser for the effective user
//   suite(name, user)         an application-group suite: when the group container
//                             R/home/<user>/Library/Group Containers/<name> exists, the file is
//                             <container>/Library/Preferences/<name>.plist; otherwise it is
//                             R/home/<user>/Library/Preferences/<name>.plist
//   atPath(path)              any file
// One process holds one object per file (the factories return the same object for the same path).
// The factories throw std::invalid_argument for a user name, bundle id or suite name that is not a
// single path component (empty, ".", "..", or containing '/').
//
// Every change is written at once (atomically: temporary file, flush, rename) after re-reading the
// file under a lock on its folder, so changes made by other processes to other keys are kept. Reads
// pick up changes made by other processes (the file is re-read when it changed on disk). A file that
// cannot be parsed is moved aside to "<path>.corrupt" before the next write instead of being lost.
// Folders are created as needed; files are created with mode 0600.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/value/Value.h"

namespace platform::defaults {

inline constexpr std::string_view kErrorDomain = "platform.defaults";

class UserDefaults {
 public:
  static std::shared_ptr<UserDefaults> atPath(const std::string& path);
  static std::shared_ptr<UserDefaults> forUser(std::string_view bundleId, std::string_view userName);
  static std::shared_ptr<UserDefaults> forDaemon(std::string_view bundleId);
  static std::shared_ptr<UserDefaults> standard(std::string_view bundleId);
  static std::shared_ptr<UserDefaults> suite(std::string_view suiteName, std::string_view userName);

  // The group container of an application group: R/home/<user>/Library/Group Containers/<group>.
  static std::string groupContainerPath(std::string_view groupId, std::string_view userName);

  const std::string& path() const { return path_; }

  // The stored value, null when absent.
  Value object(std::string_view key) const;
  bool contains(std::string_view key) const { return !object(key).isNull(); }
  // Typed views. Numbers convert between kinds; strings "YES"/"true"/"1" count as true and numeric
  // strings as numbers (as the platform's defaults do); anything else gives false / 0 / nothing.
  bool boolValue(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  double doubleValue(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Data> data(std::string_view key) const;
  std::optional<Date> date(std::string_view key) const;
  std::optional<Array> array(std::string_view key) const;
  std::optional<Dictionary> dictionary(std::string_view key) const;
  Dictionary dictionaryRepresentation() const;

  // Stores value (a null value removes the key) and writes the file. A value with no property-list
  // form is refused and nothing changes.
  Status set(std::string_view key, Value value);
  Status remove(std::string_view key);
  // Re-reads the file (a missing file is an empty dictionary).
  Status synchronize();

  explicit UserDefaults(std::string path);

 private:
  struct Stamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stampNow() const;
  // Caller holds mutex_. Re-reads when the file changed since the last read.
  void refreshLocked() const;
  Status loadLocked(bool& corrupt) const;
  Status changeLocked(std::string_view key, const Value* value);

  const std::string path_;
  mutable std::mutex mutex_;
  mutable Dictionary values_;
  mutable Stamp stamp_;
  mutable bool loaded_ = false;
};

}  // namespace platform::defaults
