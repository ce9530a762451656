// Watches a list of folders, one event stream each (FileEventMonitorRecord), and turns their
// events into calls on each folder's delegate; removals and moves out run the deletion guard.
//
// Thread-safety: the three operations hold the monitor's own (recursive) lock; any thread may call
// them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileEventMonitorRecord.h"

class FileEventMonitor {
 public:
  FileEventMonitor(platform::fsevents::EventStreamFactory& streams, platform::runloop::RunLoop& runLoop,
                   FileEventMonitorRecord::AppGuard appGuard);
  ~FileEventMonitor();

  // Starts a stream on path for delegate and keeps it; false (nothing kept) when it does not start.
  bool startMonitorDir(const std::string& path, std::shared_ptr<FileEventMonitorDelegate> delegate);
  // Stops every stream and forgets them.
  void stopAllMonitor();
  // Stops and forgets the streams of path (equal strings).
  void stopMonitorDir(const std::string& path);

  // The records, in start order; none before the first successful start.
  std::optional<std::vector<std::shared_ptr<FileEventMonitorRecord>>> monitorArray() const;

 private:
  platform::fsevents::EventStreamFactory& streams_;
  platform::runloop::RunLoop& runLoop_;
  FileEventMonitorRecord::AppGuard appGuard_;
  mutable std::recursive_mutex mutex_;
  std::optional<std::vector<std::shared_ptr<FileEventMonitorRecord>>> monitorArray_;
};
