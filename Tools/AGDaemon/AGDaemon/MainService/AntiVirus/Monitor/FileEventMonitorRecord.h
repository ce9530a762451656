// One watched folder of a FileEventMonitor: its stream and the state of the rename pairing, and
// the handling of each batch of events (fsevents_callback).
//
// A batch is handled event by event, in order:
//   1. Renamed: when the id is the last rename's id + 1, the second half of a rename:
//      onMoveFile(last rename's path, path). Otherwise, when something is at the path, it was
//      moved in: onMoveFile(none, path); when nothing is, it was moved out: onMoveFile(path, none)
//      and then the deletion guard. The rename's id and path are remembered (across batches). A
//      YES ends the event.
//   2. Removed, when the delegate has onDeleteFile: onDeleteFile(path), then the guard. A YES ends
//      the event.
//   3. Modified: onModifyFile(path).
//   4. Created and not a folder, unless step 3 answered YES: onCreateFile(path).
// After the batch, syncEventID takes the stream's latest id.
//
// Stream: since now, latency 1 s, flags CFTypes | NoDefer | IgnoreSelf | FileEvents (27), on the
// run loop given at construction.
//
// Threads: the events are handled on that run loop. The record is held by shared_ptr; a batch in
// progress keeps it alive. Members may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileEventMonitorDelegate.h"
#include "platform/fsevents/EventStream.h"

namespace platform::runloop {
class RunLoop;
}

class FileEventMonitorRecord : public std::enable_shared_from_this<FileEventMonitorRecord> {
 public:
  static constexpr uint32_t kStreamFlags = platform::fsevents::kCreateFlagUseCFTypes |
                                           platform::fsevents::kCreateFlagNoDefer |
                                           platform::fsevents::kCreateFlagIgnoreSelf |
                                           platform::fsevents::kCreateFlagFileEvents;
  static constexpr std::chrono::seconds kLatency{1};

  using AppGuard = std::function<void()>;

  FileEventMonitorRecord(platform::fsevents::EventStreamFactory& streams, platform::runloop::RunLoop& runLoop,
                         AppGuard appGuard);
  ~FileEventMonitorRecord();

  std::shared_ptr<FileEventMonitorDelegate> delegate() const;
  void setDelegate(std::shared_ptr<FileEventMonitorDelegate> delegate);
  std::string path() const;
  void setPath(std::string path);

  // Replaces a running stream by a new one; false when the new one does not start.
  bool startMonitor();
  void stopMonitor();
  bool running() const;
  void updateEventID();

  platform::fsevents::EventId syncEventID() const;
  platform::fsevents::EventId lastRenameEventID() const;
  std::string lastPath() const;

  // One batch (the stream's callback).
  void fsevents_callback(const std::vector<platform::fsevents::Event>& events);

 private:
  platform::fsevents::EventStreamFactory& streams_;
  platform::runloop::RunLoop& runLoop_;
  AppGuard appGuard_;
  mutable std::mutex mutex_;
  std::shared_ptr<FileEventMonitorDelegate> delegate_;
  std::string path_;
  std::unique_ptr<platform::fsevents::EventStream> syncEventStream_;
  platform::fsevents::EventId syncEventID_ = 0;
  platform::fsevents::EventId lastRenameEventID_ = 0;
  std::string lastPath_;
};
