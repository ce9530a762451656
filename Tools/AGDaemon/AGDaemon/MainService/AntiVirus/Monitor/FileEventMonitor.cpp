/*
 * Keeps one running record for each successful start in a list behind a single lock. A record gets
 * its delegate and path before its stream starts, and enters the list only once that start has
 * succeeded. Stopping by path or altogether works on the same list, and destruction stops whatever
 * is left.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileEventMonitor.h"

FileEventMonitor::FileEventMonitor(platform::fsevents::EventStreamFactory& streams,
                                   platform::runloop::RunLoop& runLoop, FileEventMonitorRecord::AppGuard appGuard)
    : streams_(streams), runLoop_(runLoop), appGuard_(std::move(appGuard)) {}

FileEventMonitor::~FileEventMonitor() { stopAllMonitor(); }

bool FileEventMonitor::startMonitorDir(const std::string& path, std::shared_ptr<FileEventMonitorDelegate> delegate) {
  std::lock_guard lock(mutex_);
  auto record = std::make_shared<FileEventMonitorRecord>(streams_, runLoop_, appGuard_);
  record->setDelegate(std::move(delegate));
  record->setPath(path);
  if (!record->startMonitor()) {
    record->stopMonitor();
    return false;
  }
  // Later stops empty the list but never reset it, so monitorArray() answers an empty list, not
  // none, after stopAllMonitor().
  if (!monitorArray_) monitorArray_.emplace();
  monitorArray_->push_back(std::move(record));
  return true;
}

void FileEventMonitor::stopAllMonitor() {
  std::lock_guard lock(mutex_);
  if (!monitorArray_) return;
  for (auto& r : *monitorArray_) r->stopMonitor();
  monitorArray_->clear();
}

void FileEventMonitor::stopMonitorDir(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!monitorArray_) return;
  // One path may have been started several times, so the search does not end at the first match.
  std::erase_if(*monitorArray_, [&](const auto& r) {
    if (r->path() != path) return false;
    r->stopMonitor();
    return true;
  });
}

std::optional<std::vector<std::shared_ptr<FileEventMonitorRecord>>> FileEventMonitor::monitorArray() const {
  std::lock_guard lock(mutex_);
  return monitorArray_;
}
