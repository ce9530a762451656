/*
 * Loads and rewrites property-list state files as whole dictionaries. update() holds one
 * process-wide mutex, shared by all paths, from reading to writing, so two writers in this process
 * cannot lose each other's edits. read() takes no lock.
 */
#include "frameworks/AGCommon/Client/AGSharedState.h"

#include <mutex>

#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace agstate {

namespace {

// Writers of this process take turns; other processes' writers replace the file atomically too.
std::mutex& writeMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace

std::string deviceStatePath() { return platform::root::path("/Library/Application Support/Aegiron/AGSharedState.plist"); }

platform::Dictionary read(const std::string& path) {
  platform::plist::Limits limits;
  // Caps the file at 1 MiB; a file beyond the limit reads as an empty dictionary.
  limits.maxBytes = 1 << 20;
  auto value = platform::plist::readFile(path, limits);
  if (!value) return {};
  const platform::Dictionary* d = value->asDictionary();
  return d ? *d : platform::Dictionary{};
}

platform::Status update(const std::string& path, const std::function<void(platform::Dictionary&)>& change) {
  // Held while change runs, and not recursive: change may call read() but must not call update().
  std::lock_guard lock(writeMutex());
  platform::Dictionary d = read(path);
  change(d);
  if (auto made = platform::fs::createDirectories(platform::fs::deletingLastPathComponent(path)); !made) return made;
  return platform::plist::writeFile(path, platform::Value(std::move(d)), platform::plist::Format::Xml, true, 0644);
}

}  // namespace agstate
