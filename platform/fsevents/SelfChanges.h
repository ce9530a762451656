// The registry of this process's own changes to watched trees, which streams created with
// kCreateFlagIgnoreSelf do not report. The kernel's events do not say which process made a change,
// so whoever is about to change a path announces it here first (expect), and a stream drops the
// matching events just before it delivers them.
//
// An announcement names a path, the kinds of change expected (EventFlags: created, modified,
// renamed, removed) and how long it holds (5 s by default, on the platform clock). An event matches
// when its path is the announced one (both compared in their textual canonical form) and each
// change it carries is one of the announced kinds. An announcement may also name the item that the
// change leaves at the path (Identity): then it matches only while that very item stands there,
// unchanged, so a file that someone else puts there, writes into or takes away meanwhile is still
// reported.
//
// Memory: the announcements live in a pool of their own, given back once none is in force. A
// clean of thousands of files announces one per file; made among the blocks of that work, they
// would keep the pages of all of it resident for as long as they hold.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock/Clock.h"
#include "platform/fsevents/EventStream.h"

namespace platform::fsevents {

class SelfChanges {
 public:
  static constexpr clock::Duration kDefaultHold = std::chrono::seconds(5);
  static constexpr size_t kMaxEntries = 10000;

  // What stands at a path: device and inode, and for a regular file its size and modification time.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  // The identity of an open descriptor, or of what a path names (links not followed); none on
  // failure.
  static std::optional<Identity> identityOf(int fd);
  static std::optional<Identity> identityOfPath(const std::string& path);

  // The registry streams of the system consult.
  static SelfChanges& shared();

  // Announces a change of path of the given kinds (EventFlags).
  void expect(const std::string& path, uint32_t kinds, std::optional<Identity> identity = std::nullopt,
              clock::Duration hold = kDefaultHold);
  // Whether an event (path, flags) is one of the announced changes.
  bool matches(const std::string& path, uint32_t flags) const;
  // Announcements in force (expired ones are dropped as the registry is used).
  size_t size() const;
  // Drops expired announcements now, as using the registry does, and all the memory of the
  // registry when none is left;
  // while some are still in force, the time the last of them expires.
  std::optional<clock::TimePoint> dropExpired();

 private:
  struct Entry {
    uint64_t sequence = 0;
    uint32_t kinds = 0;
    std::optional<Identity> identity;
    clock::TimePoint expires;
  };
  struct Order {
    clock::TimePoint expires;
    std::pmr::string path;
    uint64_t sequence = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  // The announcements and the pool that holds them (pool first: it goes last).
  struct Store {
    std::pmr::unsynchronized_pool_resource pool;
    std::pmr::unordered_multimap<std::pmr::string, Entry, KeyHash, std::equal_to<>> entries{&pool};
    std::pmr::deque<Order> order{&pool};  // in the order of announcement
  };
  void pruneLocked(clock::TimePoint now) const;
  void eraseLocked(const Order& o) const;

  mutable std::mutex mutex_;
  mutable std::unique_ptr<Store> store_;  // none while nothing is announced
  uint64_t nextSequence_ = 0;
};

}  // namespace platform::fsevents
