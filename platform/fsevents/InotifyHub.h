// The inotify side of the system's event streams (EventStream.h). One inotify descriptor and one
// thread, running a run loop of its own, serve every stream of the process: a per-stream descriptor
// would soon meet the system's limit on inotify instances (128 per user by default) with a stream
// for each user's folder.
//
// Each stream keeps a tree of the folders it watches (one watch per folder; a folder watched by two
// streams shares the kernel's watch). Raw events are read until the descriptor is drained, turned
// into the stream's changes (EventBatcher) and delivered when due. Changes of folders keep the tree
// up to date: a created folder is watched and walked (its entries reported), a folder moved within
// a tree keeps its watches, one moved in is watched and walked (nothing reported), one moved out
// or removed is forgotten. A queue overflow makes every stream rescan its tree (see
// kEventFlagMustScanSubDirs), judging each file by what changed in it (inode, size, change and
// modification time against what the last walk of its folder saw), not by comparing its times
// with the clock.
//
// A stream whose root is removed or moved away watches the root's parent for a folder of the
// root's name to appear (made or moved in); when it does, the stream watches it again and reports
// its entries as created, as for a folder created in the tree. When the parent has gone too (a
// user's home removed with the folder in it), or goes later, the nearest folder above that is
// there is watched instead, and each folder made on the way down is watched in its turn. A walk never follows a symbolic link and never enters a folder the
// stream already watches elsewhere (bind mounts), so it cannot loop.
//
// Thread-safety: every member may be called from any thread; the hub's own work is serialised by
// its lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fsevents/EventStream.h"

namespace platform::runloop {
class RunLoop;
}

namespace platform::fsevents {

struct InotifyStreamState;

class InotifyHub {
 public:
  // The hub of the process, made on first use.
  static std::shared_ptr<InotifyHub> shared();

  InotifyHub();
  ~InotifyHub();
  InotifyHub(const InotifyHub&) = delete;
  InotifyHub& operator=(const InotifyHub&) = delete;

  // False when no inotify descriptor could be had (the reason was logged).
  bool valid() const { return fd_ >= 0; }

  // Watches the stream's whole tree; false (after a log line, with nothing left watched) when that
  // cannot be done.
  bool attach(const std::shared_ptr<InotifyStreamState>& stream);
  // Forgets the stream and its watches; nothing of it is delivered afterwards.
  void detach(InotifyStreamState& stream);

  // Handles raw events as read(2) returns them from the descriptor (several records), then what
  // follows a drained descriptor. The reader calls it; so may a test with records of its own.
  void handleRaw(const char* data, size_t size);

  // Kernel watches in use (shared ones once).
  size_t watchCount() const;

  struct Node;

 private:
  enum class Walk { WatchOnly, ReportEntries, ReportChanged };
  void onReadable();
  void handleRecordsLocked(const char* data, size_t size);
  void finishLocked();
  bool visitLocked(InotifyStreamState& s, Node* start, Walk mode, std::string* error);
  int watchLocked(InotifyStreamState& s, Node* node, const std::string& path, std::string* error);
  void forgetWatchLocked(InotifyStreamState& s, Node* node, bool removeWatches);
  void unregisterLocked(InotifyStreamState& s, Node* node, bool removeWatches);
  void overflowLocked();
  void rootGoneLocked(InotifyStreamState& s, const char* how);
  void awaitReturnLocked(InotifyStreamState& s, bool lookNow);
  void stopAwaitingLocked(InotifyStreamState& s);
  void awaitedFolderAppearedLocked(InotifyStreamState& s, const std::string& name);
  void rootReturnedLocked(InotifyStreamState& s);
  void scheduleLocked(InotifyStreamState& s);
  void flushLocked(InotifyStreamState& s);
  std::string pathOf(const Node* node) const;

  int fd_ = -1;
  std::thread thread_;
  runloop::RunLoop* loop_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<InotifyStreamState>> streams_;
  std::unordered_map<int, std::vector<InotifyStreamState*>> streamsByWd_;
  // Streams whose root is gone, by the watch of the root's parent.
  std::unordered_map<int, std::vector<InotifyStreamState*>> parentWatchers_;
  bool overflowed_ = false;
};

}  // namespace platform::fsevents
