/*
 * Keeps the latest detection of each path in a map, keyed by canonical path and stamped with a
 * rising sequence number. Recording, lookup and forgetting all go through key(), so two spellings
 * of one path share an entry.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGDetectionRegistry.h"

#include <algorithm>

#include "platform/fs/FileSystem.h"

std::string AGDetectionRegistry::key(const std::string& path) {
  auto canonical = platform::fs::canonicalPath(path, false);
  // A path that cannot be canonicalised is its own key, so identical text still matches.
  return canonical.ok() ? canonical.value() : path;
}

void AGDetectionRegistry::recordDetection(const std::string& path, const std::string& md5) {
  if (path.empty()) return;
  std::string k = key(path);
  std::lock_guard lock(mutex_);
  // Recording a path again renews its sequence, making it the last to be evicted.
  entries_[k] = Entry{md5, nextSequence_++};
  // One call adds at most one entry, so one erase restores the limit: the 100001st path evicts the
  // lowest sequence, found by a linear scan under the lock.
  if (entries_.size() > kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    entries_.erase(oldest);
  }
}

bool AGDetectionRegistry::isDetection(const std::string& path, const std::string& md5) const {
  if (path.empty()) return false;
  std::string k = key(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return false;
  // A detection recorded without an MD5 matches whatever digest the caller passes.
  return it->second.md5.empty() || it->second.md5 == md5;
}

std::optional<std::string> AGDetectionRegistry::recordedMd5(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  std::string k = key(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  return it->second.md5;
}

void AGDetectionRegistry::forget(const std::string& path) {
  std::string k = key(path);
  std::lock_guard lock(mutex_);
  entries_.erase(k);
}

size_t AGDetectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
