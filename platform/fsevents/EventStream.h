// File-system event streams: one stream watches one folder tree and reports, in batches on a run
// loop, which items in it were created, modified, renamed or removed.
//
// Events (Event): the path of the item, its flags and an id. Ids grow with every event of the
// process; the two halves of one rename inside the watched trees carry consecutive ids (k for the
// old name, k + 1 for the new one); the id after any rename event is never used, so a lone half
// (moved out of or into the trees) never passes for one of a pair. Flags:
//   kEventFlagItemCreated   a file, folder or link appeared (also: an entry found in a folder that
//                           appeared, since it may have been made before the folder was watched)
//   kEventFlagItemModified  a file opened for writing was closed: it is complete, never half written
//   kEventFlagItemRemoved   an item was removed
//   kEventFlagItemRenamed   an item was renamed or moved in or out (one event per half)
//   kEventFlagItemIsDir     the item is a folder
//   kEventFlagMustScanSubDirs (path = the root) events were lost; the stream has rescanned the tree
//                           and reported, as modified, each file that changed since before the loss
//                           (by its inode, size and times against the tree's last walk, not by
//                           comparing times with a clock)
// Within one batch the events of one path are merged into one (flags or-ed, e.g. Created|Modified),
// except rename halves, which always stay separate events and mark a new start for their paths.
//
// Timing (StreamOptions): an event waits at most `latency` before its batch is delivered. With
// kCreateFlagNoDefer the first event after a quiet period (no delivery within `latency`) goes out at
// once (after 20 ms, so that what comes with it - the close of a file just created - joins it), and
// the following ones are gathered until `latency` after that delivery. Events of the process's own
// changes that are dropped (below) do not count as a delivery. A batch that grows very large is
// delivered early.
//
// Watching: every folder of the tree is watched (symbolic links are never followed: a link to a
// folder is an item, not a folder of the tree). Folders that appear in the tree are watched at once.
// A folder created in the tree also has its entries reported as created; a folder moved into the
// tree is reported by its one rename event, which stands for everything in it. The root must be a
// folder (not a link to one). A stream that cannot watch its whole tree (the system's limit on
// watches is reached, say) does not start. A root that is removed or moved away is waited for: when
// a folder of its name is made or moved in again, the stream watches it and reports its entries as
// created, as for a folder created in the tree.
//
// Ignore self (kCreateFlagIgnoreSelf): events of changes this process announced beforehand in the
// registry of its own changes (SelfChanges.h) are not delivered.
//
// Only events after the stream started are reported (kEventIdSinceNow); there is no history.
//
// Threads: the streams of the system (EventStreamFactory::system()) watch on one thread of their
// own and deliver on the run loop given to start(). After stop() returns on that run loop's thread,
// the callback is not called again; from another thread, a callback already running finishes.
//
// Thread-safety: a stream's members may be called from any thread; the factory's too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace platform::runloop {
class RunLoop;
}

namespace platform::fsevents {

using EventId = uint64_t;
inline constexpr EventId kEventIdSinceNow = 0xFFFFFFFFFFFFFFFFull;

enum CreateFlags : uint32_t {
  kCreateFlagNone = 0,
  kCreateFlagUseCFTypes = 0x1,  // accepted; paths are always strings
  kCreateFlagNoDefer = 0x2,
  kCreateFlagIgnoreSelf = 0x8,
  kCreateFlagFileEvents = 0x10,  // accepted; events always name single items
};

enum EventFlags : uint32_t {
  kEventFlagNone = 0,
  kEventFlagMustScanSubDirs = 0x1,
  kEventFlagItemCreated = 0x100,
  kEventFlagItemRemoved = 0x200,
  kEventFlagItemRenamed = 0x800,
  kEventFlagItemModified = 0x1000,
  kEventFlagItemIsDir = 0x20000,
};

// The flags that say what happened to an item (as opposed to what it is).
inline constexpr uint32_t kEventChangeFlags =
    kEventFlagItemCreated | kEventFlagItemRemoved | kEventFlagItemRenamed | kEventFlagItemModified;

struct Event {
  std::string path;
  uint32_t flags = 0;
  EventId id = 0;
  bool operator==(const Event&) const = default;
};

using Callback = std::function<void(const std::vector<Event>& events)>;

struct StreamOptions {
  std::string path;                          // the root of the watched tree
  EventId sinceWhen = kEventIdSinceNow;      // the only value there is
  clock::Duration latency = std::chrono::seconds(1);
  uint32_t flags = kCreateFlagNone;          // CreateFlags
};

class EventStream {
 public:
  virtual ~EventStream() = default;
  // Watches the tree and delivers on runLoop from now on. False (after a log line) when the tree
  // cannot be watched whole; the stream then watches nothing. A second start() is refused.
  virtual bool start(runloop::RunLoop& runLoop) = 0;
  // Stops watching; nothing is delivered afterwards (see above). The stream cannot be started again.
  virtual void stop() = 0;
  // The id of the newest event delivered (0 before the first).
  virtual EventId latestEventId() const = 0;
  virtual const StreamOptions& options() const = 0;
};

class EventStreamFactory {
 public:
  virtual ~EventStreamFactory() = default;
  virtual std::unique_ptr<EventStream> createStream(StreamOptions options, Callback callback) = 0;

  // The system's streams (inotify).
  static EventStreamFactory& system();
};

// Ids for events: process-wide and increasing, from 2 on. nextEventId(n) reserves n ids and
// returns the first.
EventId nextEventId(uint64_t count = 1);

}  // namespace platform::fsevents
