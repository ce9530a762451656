/*
 * Turns batches of file-system events into delegate calls and runs the deletion guard for items
 * that left the folder. startMonitor() creates a stream whose callback leads to
 * fsevents_callback(), which fetches the delegate once per batch and then takes the events in
 * order. The mutex covers the fields and is released before the delegate, the guard, or the
 * stream's start and stop are called, because it is not recursive and those calls may come back
 * into the record.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/FileEventMonitorRecord.h"

#include <sys/stat.h>

#include "platform/runloop/RunLoop.h"

using platform::fsevents::Event;

FileEventMonitorRecord::FileEventMonitorRecord(platform::fsevents::EventStreamFactory& streams,
                                               platform::runloop::RunLoop& runLoop, AppGuard appGuard)
    : streams_(streams), runLoop_(runLoop), appGuard_(std::move(appGuard)) {}

FileEventMonitorRecord::~FileEventMonitorRecord() { stopMonitor(); }

std::shared_ptr<FileEventMonitorDelegate> FileEventMonitorRecord::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void FileEventMonitorRecord::setDelegate(std::shared_ptr<FileEventMonitorDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::string FileEventMonitorRecord::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void FileEventMonitorRecord::setPath(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

bool FileEventMonitorRecord::startMonitor() {
  // The old stream goes first so that two streams never feed the same rename state. A failed start
  // therefore leaves the record with no stream at all.
  stopMonitor();
  platform::fsevents::StreamOptions options;
  options.path = path();
  options.sinceWhen = platform::fsevents::kEventIdSinceNow;
  options.latency = kLatency;
  options.flags = kStreamFlags;
  // A strong pointer here would form a cycle (record, stream, callback, record) and the destructor
  // would never run. The record must already be owned by a shared_ptr, otherwise lock() gives null
  // and its batches are dropped.
  std::weak_ptr<FileEventMonitorRecord> weak = weak_from_this();
  auto stream = streams_.createStream(options, [weak](const std::vector<Event>& events) {
    if (auto self = weak.lock()) self->fsevents_callback(events);
  });
  if (!stream->start(runLoop_)) return false;
  std::lock_guard lock(mutex_);
  syncEventStream_ = std::move(stream);
  return true;
}

void FileEventMonitorRecord::stopMonitor() {
  std::unique_ptr<platform::fsevents::EventStream> stream;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out makes running() false at once and turns a second stop into a no-op.
    stream = std::move(syncEventStream_);
  }
  if (stream) stream->stop();
}

bool FileEventMonitorRecord::running() const {
  std::lock_guard lock(mutex_);
  return syncEventStream_ != nullptr;
}

void FileEventMonitorRecord::updateEventID() {
  std::lock_guard lock(mutex_);
  if (syncEventStream_) syncEventID_ = syncEventStream_->latestEventId();
}

platform::fsevents::EventId FileEventMonitorRecord::syncEventID() const {
  std::lock_guard lock(mutex_);
  return syncEventID_;
}

platform::fsevents::EventId FileEventMonitorRecord::lastRenameEventID() const {
  std::lock_guard lock(mutex_);
  return lastRenameEventID_;
}

std::string FileEventMonitorRecord::lastPath() const {
  std::lock_guard lock(mutex_);
  return lastPath_;
}

namespace {

bool existsAt(const std::string& path) {
  struct stat st {};
  // lstat() looks at the link itself, so a symbolic link whose target is missing still counts as
  // present.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void FileEventMonitorRecord::fsevents_callback(const std::vector<Event>& events) {
  using namespace platform::fsevents;
  auto delegate = this->delegate();
  auto runGuard = [this] {
    if (appGuard_) appGuard_();
  };
  for (const Event& e : events) {
    if (e.flags & kEventFlagItemRenamed) {
      std::optional<bool> handled;
      EventId lastId;
      std::string last;
      {
        std::lock_guard lock(mutex_);
        lastId = lastRenameEventID_;
        last = lastPath_;
      }
      // Example: a rename from /w/a to /w/b comes as ids 41 and 42. Event 41 finds nothing at
      // /w/a, so it is told as a move out and runs the guard; event 42 equals 41 + 1 and is told
      // as onMoveFile("/w/a", "/w/b").
      if (e.id == lastId + 1) {
        if (delegate) handled = delegate->onMoveFile(last, e.path);
      } else if (existsAt(e.path)) {
        if (delegate) handled = delegate->onMoveFile(std::nullopt, e.path);
      } else {
        if (delegate) handled = delegate->onMoveFile(e.path, std::nullopt);
        runGuard();
      }
      {
        // Stored before the answer is looked at, since the continue below would otherwise lose the
        // first half of a pair.
        std::lock_guard lock(mutex_);
        lastRenameEventID_ = e.id;
        lastPath_ = e.path;
      }
      if (handled.value_or(false)) continue;
    }
    if (e.flags & kEventFlagItemRemoved) {
      std::optional<bool> handled = delegate ? delegate->onDeleteFile(e.path) : std::nullopt;
      // No answer skips the guard, while a NO runs it and still lets the event go on to the steps
      // below.
      if (handled) {
        runGuard();
        if (*handled) continue;
      }
    }
    bool modified = false;
    // One event can carry several flags: with both modified and created set, a NO or no answer
    // here leads to onCreateFile() as well.
    if (e.flags & kEventFlagItemModified) modified = delegate && delegate->onModifyFile(e.path).value_or(false);
    if ((e.flags & kEventFlagItemCreated) && !(e.flags & kEventFlagItemIsDir) && !modified && delegate)
      delegate->onCreateFile(e.path);
  }
  updateEventID();
}
