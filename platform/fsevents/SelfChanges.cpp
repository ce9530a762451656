/*
 * Keeps each announcement twice: in a multimap by canonical path, where matches() finds it, and in
 * a queue by order of announcement, from which it expires or is pushed out. A sequence number ties
 * the two records together, so they are added and erased as a pair under the mutex. The store
 * holding both is made by the first expect() and freed by dropExpired() once pruning has emptied
 * it.
 */
#include "platform/fsevents/SelfChanges.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/fs/FileSystem.h"

namespace platform::fsevents {

namespace {

std::optional<SelfChanges::Identity> identityOfStat(const struct stat& st) {
  SelfChanges::Identity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  // For anything but a regular file, size and time stay zero, so a folder keeps its identity while
  // its entries change.
  id.regular = S_ISREG(st.st_mode);
  if (id.regular) {
    id.size = st.st_size;
    id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return id;
}

std::string keyOf(const std::string& path) {
  auto canonical = fs::canonicalPath(path, false);
  return canonical ? *canonical : path;
}

}  // namespace

std::optional<SelfChanges::Identity> SelfChanges::identityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identityOfStat(st);
}

std::optional<SelfChanges::Identity> SelfChanges::identityOfPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOfStat(st);
}

SelfChanges& SelfChanges::shared() {
  static auto* registry = new SelfChanges();
  return *registry;
}

void SelfChanges::expect(const std::string& path, uint32_t kinds, std::optional<Identity> identity,
                         clock::Duration hold) {
  std::string key = keyOf(path);
  auto now = clock::now();
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  if (!store_) store_ = std::make_unique<Store>();
  Entry e;
  e.sequence = ++nextSequence_;
  e.kinds = kinds & kEventChangeFlags;
  e.identity = identity;
  e.expires = now + hold;
  store_->order.push_back(Order{e.expires, std::pmr::string(key, &store_->pool), e.sequence});
  store_->entries.emplace(std::pmr::string(key, &store_->pool), std::move(e));
  // Beyond the limit the oldest announcement goes even if still in force, and its change no longer
  // matches.
  while (store_->order.size() > kMaxEntries) {
    eraseLocked(store_->order.front());
    store_->order.pop_front();
  }
}

bool SelfChanges::matches(const std::string& path, uint32_t flags) const {
  uint32_t changes = flags & kEventChangeFlags;
  if (changes == 0) return false;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    if (!store_ || store_->entries.empty()) return false;
  }
  // The path is made canonical outside the lock, so the store may be gone by the second locking
  // and is checked again.
  key = keyOf(path);
  auto now = clock::now();
  std::optional<std::optional<Identity>> current;  // looked up once, when an entry names an item
  std::lock_guard lock(mutex_);
  pruneLocked(now);
  if (!store_) return false;
  auto [begin, end] = store_->entries.equal_range(std::string_view(key));
  for (auto it = begin; it != end; ++it) {
    const Entry& e = it->second;
    // Every change of the event must be announced: with created and modified announced, a created
    // event matches, but one merged as created and removed does not.
    if (e.expires <= now || (changes & ~e.kinds) != 0) continue;
    if (!e.identity) return true;
    if (!current) current = identityOfPath(key);
    // When nothing can be looked up at the path, an announcement that names an item does not
    // match.
    if (*current && **current == *e.identity) return true;
  }
  return false;
}

size_t SelfChanges::size() const {
  std::lock_guard lock(mutex_);
  pruneLocked(clock::now());
  return store_ ? store_->entries.size() : 0;
}

std::optional<clock::TimePoint> SelfChanges::dropExpired() {
  std::lock_guard lock(mutex_);
  pruneLocked(clock::now());
  if (!store_) return std::nullopt;
  if (store_->order.empty()) {
    store_.reset();  // the pool with the blocks, buckets and strings of all that was announced
    return std::nullopt;
  }
  clock::TimePoint last = store_->order.front().expires;
  // Holds differ, so the last announced need not expire last: 5 s announced at 0 and 2 s at 1
  // expire at 5 and 3, giving 5.
  for (const Order& o : store_->order) last = std::max(last, o.expires);
  return last;
}

void SelfChanges::eraseLocked(const Order& o) const {
  auto [begin, end] = store_->entries.equal_range(std::string_view(o.path));
  for (auto it = begin; it != end; ++it) {
    // A path may be announced several times; the sequence picks the one entry this record stands
    // for.
    if (it->second.sequence == o.sequence) {
      store_->entries.erase(it);
      return;
    }
  }
}

void SelfChanges::pruneLocked(clock::TimePoint now) const {
  // Announcements mostly share one hold, so the oldest expire first; a longer one at the front only
  // delays the pruning of those behind it (matches() checks each expiry anyway).
  if (!store_) return;
  while (!store_->order.empty() && store_->order.front().expires <= now) {
    eraseLocked(store_->order.front());
    store_->order.pop_front();
  }
}

}  // namespace platform::fsevents
