// A dictionary of property-list values persisted to one file in the binary property-list format.
//
// The file is read once, when the object is made (XML or binary; a missing or damaged file gives
// empty values). Changes stay in memory until synchronize(), which the owner calls and which runs
// when the object goes away; nothing else writes the file.
//
// synchronize(), when something changed since the last successful write: under the object's lock
// and an exclusive lock on the file's folder (shared with every process using such a file), the
// file is read again, this object's changes (the keys set or removed since the last write) are
// applied over what it holds now, and the result is written atomically (a temporary file in the
// same folder, flushed, renamed over the file; created with mode 0600; the folder is made when
// missing). A damaged file is replaced. On success the values in memory become what was written
// (so they also show other processes' keys) and the change mark is cleared; on failure the mark
// stays, so the next synchronize() tries again. Two objects (or processes) on one file therefore
// never undo each other's acknowledged writes of other keys; for the same key the later write wins.
//
// Values must have a property-list form (strings, numbers, data, dates, arrays, dictionaries with
// string keys): setObject refuses others and leaves the values unchanged. A null value removes
// the key.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notify/NotificationCenter.h"
#include "platform/value/Value.h"

class DornUserDefaults {
 public:
  explicit DornUserDefaults(std::string filePath);  // initWithFilePath:
  ~DornUserDefaults();
  DornUserDefaults(const DornUserDefaults&) = delete;
  DornUserDefaults& operator=(const DornUserDefaults&) = delete;

  const std::string& filePath() const { return filePath_; }

  // The stored value, null when absent.
  platform::Value objectForKey(std::string_view key) const;
  // False (and nothing stored) for a value with no property-list form.
  bool setObject(platform::Value value, std::string_view key);
  void removeObjectForKey(std::string_view key);

  // The stored value when it has that kind, else nothing.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<platform::Array> arrayForKey(std::string_view key) const;
  std::optional<platform::Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<platform::Data> dataForKey(std::string_view key) const;
  // An array whose elements are all strings.
  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;

  // The stored number's value (0 when absent or not a number).
  int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  void setInteger(int64_t value, std::string_view key);
  void setFloat(float value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setBool(bool value, std::string_view key);

  // True when it wrote the file; false when nothing changed or the write failed.
  bool synchronize();

  // Notification handlers (nothing registers them): both call synchronize().
  void applicationDidEnterBackground(const platform::notify::Notification& notification);
  void applicationWillTerminate(const platform::notify::Notification& notification);

 private:
  void change(std::string_view key, const platform::Value* value);

  const std::string filePath_;
  mutable std::mutex mutex_;
  platform::Dictionary defaults_;
  std::set<std::string, std::less<>> changedKeys_;
  bool defaultChanged_ = false;
};
