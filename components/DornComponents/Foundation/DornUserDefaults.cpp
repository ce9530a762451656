/*
 * Keeps settings in a dictionary in memory and merges only the touched keys back into the file.
 * Setters and removals end in change, which records the key and marks the object as changed; the
 * typed getters read through objectForKey and then test the kind. The destructor and both
 * notification handlers write through synchronize. mutex_ guards the dictionary, the key set and
 * the mark, and it is not recursive, so code holding it must not call another member that locks
 * it.
 */
#include "components/DornComponents/Foundation/DornUserDefaults.h"

#include <cerrno>

#include "platform/fs/FileSystem.h"
#include "platform/fs/FolderLock.h"
#include "platform/plist/Plist.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace plist = platform::plist;
namespace fs = platform::fs;

namespace {

// The dictionary the file holds now: empty when it is missing or not a property-list dictionary,
// nothing when it exists but cannot be read (then it must not be overwritten).
std::optional<Dictionary> readFileDictionary(const std::string& path) {
  auto read = plist::readFile(path);
  if (read) return read->isDictionary() ? *read->asDictionary() : Dictionary{};
  // Any failure other than an I/O error means the bytes were read but could not be used, so the
  // content counts as empty and may be replaced.
  if (read.error().code != plist::kIO) return Dictionary{};
  // Among I/O errors only a missing file counts as empty; another errno, such as a refused
  // permission, gives nothing and makes synchronize stop.
  if (read.error().userInfo["errno"] == Value(int64_t(ENOENT))) return Dictionary{};
  return std::nullopt;
}

// For loading only: an unreadable file looks empty here, but synchronize reads again with
// readFileDictionary and will not overwrite it.
Dictionary readDictionary(const std::string& path) { return readFileDictionary(path).value_or(Dictionary{}); }

// Tries the conversion and frees the node at once; only whether it worked matters.
bool hasPropertyListForm(const Value& value) {
  auto node = plist::toNode(value);
  if (!node) return false;
  plist_free(node.value());
  return true;
}

}  // namespace

DornUserDefaults::DornUserDefaults(std::string filePath)
    : filePath_(std::move(filePath)), defaults_(readDictionary(filePath_)) {}

DornUserDefaults::~DornUserDefaults() { synchronize(); }

Value DornUserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return defaults_[key];
}

// A null pointer removes the key. The key is recorded even when the new value equals the old one.
void DornUserDefaults::change(std::string_view key, const Value* value) {
  std::lock_guard lock(mutex_);
  if (value) {
    defaults_.set(Value(key), *value);
  } else {
    defaults_.remove(Value(key));
  }
  // Removals must be recorded as well: synchronize recognises one by a key that is listed here but
  // absent from defaults_.
  changedKeys_.emplace(key);
  defaultChanged_ = true;
}

bool DornUserDefaults::setObject(Value value, std::string_view key) {
  if (value.isNull()) {
    change(key, nullptr);
    return true;
  }
  // Tested before anything changes, so a refused value leaves neither a new entry nor a recorded
  // key.
  if (!hasPropertyListForm(value)) return false;
  change(key, &value);
  return true;
}

void DornUserDefaults::removeObjectForKey(std::string_view key) { change(key, nullptr); }

std::optional<std::string> DornUserDefaults::stringForKey(std::string_view key) const {
  // The local copy owns what asString points to, and keeps it alive after the lock is released.
  Value v = objectForKey(key);
  if (auto s = v.asString()) return *s;
  return std::nullopt;
}

std::optional<Array> DornUserDefaults::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto a = v.asArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> DornUserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.asDictionary()) return *d;
  return std::nullopt;
}

std::optional<Data> DornUserDefaults::dataForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.asData()) return *d;
  return std::nullopt;
}

std::optional<std::vector<std::string>> DornUserDefaults::stringArrayForKey(std::string_view key) const {
  auto array = arrayForKey(key);
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& v : *array) {
    auto s = v.asString();
    // One element of another kind refuses the whole array; an empty array gives an empty list.
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

int64_t DornUserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).int64Value(); }
float DornUserDefaults::floatForKey(std::string_view key) const { return float(objectForKey(key).doubleValue()); }
double DornUserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }
bool DornUserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }

void DornUserDefaults::setInteger(int64_t value, std::string_view key) { setObject(Value(value), key); }
void DornUserDefaults::setFloat(float value, std::string_view key) { setObject(Value(value), key); }
void DornUserDefaults::setDouble(double value, std::string_view key) { setObject(Value(value), key); }
void DornUserDefaults::setBool(bool value, std::string_view key) { setObject(Value(value), key); }

bool DornUserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (!defaultChanged_) return false;
  std::string folder = fs::deletingLastPathComponent(filePath_);
  // The folder must exist before it can be locked.
  if (!fs::createDirectories(folder)) return false;
  // Held until return, so no other holder of this lock can write between the read below and the
  // write.
  fs::FolderLock folderLock(folder);
  if (!folderLock.locked()) return false;
  std::optional<Dictionary> current = readFileDictionary(filePath_);
  if (!current) return false;
  Dictionary merged = std::move(*current);
  // If the file holds a=1 and b=2, and this object set a to 5 and removed c, the result is a=5 and
  // b=2: b is kept as the file has it, even if defaults_ holds an older value.
  for (const std::string& key : changedKeys_) {
    if (const Value* v = defaults_.find(key)) {
      merged.set(Value(key), *v);
    } else {
      merged.remove(Value(key));
    }
  }
  Value root(merged);
  if (!plist::writeFile(filePath_, root, plist::Format::Binary, true, 0600)) return false;
  // Memory, key set and mark change only after the write succeeded; the earlier returns leave them
  // as they were for another try.
  defaults_ = std::move(*root.mutableDictionary());
  changedKeys_.clear();
  defaultChanged_ = false;
  return true;
}

void DornUserDefaults::applicationDidEnterBackground(const platform::notify::Notification&) { synchronize(); }
void DornUserDefaults::applicationWillTerminate(const platform::notify::Notification&) { synchronize(); }
