#include "crashreport/logging/FNCLogger.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "crashreport/env/FNCHelper.h"
#include "crashreport/logging/FNCASLLogger.h"
#include "crashreport/logging/FNCDFTLogger.h"
#include "crashreport/logging/FNCSTDLogger.h"
#include "platform/dispatch/BriefLock.h"

namespace fennic {

const char GlobalLoggingQueueIdentityKey = 0;

namespace {

constexpr size_t kMaxWaitingRecords = 1000;

// Records waiting for one block of the logging queue. A burst fills one batch while the queue
// delivers the one before it, so a record costs its caller a lock and an append, and the loggers
// one hand-off per batch instead of one per record. Delivered batches are kept with their lists'
// memory for the next ones, so opening a batch allocates nothing, and the block that delivers one
// holds two pointers (no allocation for it either).
struct Batch {
  std::vector<FNCLogMessage> records;
};

struct Hub {
  std::atomic<uint64_t> level{FNCLogLevelWarning};
  std::atomic<bool> urgent{false};
  std::atomic<bool> userActive{false};
  platform::dispatch::Queue queue = platform::dispatch::Queue::serial("fennic.logging");
  std::vector<FNCLoggerInfo> loggers;  // only touched on the logging queue

  std::mutex batchLock;
  std::condition_variable roomLeft;
  Batch* open = nullptr;  // the batch new records join; its block is already queued
  size_t waiting = 0;     // records posted and not yet handled
  size_t waiters = 0;     // callers waiting for room
  std::vector<std::unique_ptr<Batch>> spare;

  // Ends the open batch: what is posted to the queue after this comes after its records.
  void sealLocked() { open = nullptr; }
  // Opens a batch with its first record and posts its block.
  void openLocked(FNCLogMessage&& first);
  void deliver(Batch* batch);
};

void Hub::openLocked(FNCLogMessage&& first) {
  Batch* batch;
  if (!spare.empty()) {
    batch = spare.back().release();
    spare.pop_back();
  } else {
    batch = new Batch();
    batch->records.reserve(64);
  }
  batch->records.push_back(std::move(first));
  open = batch;
  // Owned by its block from here: deliver() keeps it for reuse or frees it.
  queue.async([this, batch] { deliver(batch); });
}

void Hub::deliver(Batch* batch) {
  {
    // No record joins the batch once its block runs. The caller that posted the block may still
    // hold the lock for a moment.
    std::unique_lock g(batchLock, std::defer_lock);
    platform::dispatch::lockBriefly(g);
    if (open == batch) open = nullptr;
  }
  std::unique_ptr<Batch> owned(batch);
  std::vector<FNCLogMessage>& records = batch->records;
  std::vector<const FNCLogMessage*> passing;
  passing.reserve(records.size());
  for (const auto& r : records)
    if (FNCLogger::isLoggable(r.level)) passing.push_back(&r);
  if (!passing.empty()) {
    for (const FNCLoggerInfo& info : loggers) {
      auto logger = info.logger;
      info.loggerQueue.sync([&] {
        for (const FNCLogMessage* m : passing) logger->logMessage(*m);
      });
    }
  }
  const size_t handled = records.size();
  records.clear();
  bool wake;
  {
    std::lock_guard g(batchLock);
    waiting -= handled;
    wake = waiters > 0;
    if (spare.size() < 2) spare.push_back(std::move(owned));
  }
  if (wake) roomLeft.notify_all();
}

void registerOnQueue(Hub& h, const std::shared_ptr<FNCLoggerDelegate>& logger) {
  auto own = logger->loggerQueue();
  FNCLoggerInfo info{logger, h.level.load(std::memory_order_relaxed),
                     own ? *own : platform::dispatch::Queue::serial(logger->loggerName())};
  info.loggerQueue.async([logger] { logger->didAddLogger(); });
  h.loggers.push_back(std::move(info));
}

Hub& hub() {
  // Lives for the process: records may still be queued while it ends.
  static Hub* h = [] {
    auto* made = new Hub();
    made->loggers.reserve(4);
    made->queue.setSpecific(&GlobalLoggingQueueIdentityKey, const_cast<char*>(&GlobalLoggingQueueIdentityKey));
    std::shared_ptr<FNCLoggerDelegate> ring = FNCDFTLogger::defaultLogger();
    made->queue.async([made, ring] { registerOnQueue(*made, ring); });
    return made;
  }();
  return *h;
}

}  // namespace

FNCAbstraceLogger::FNCAbstraceLogger(std::string queueLabel)
    : queue_(platform::dispatch::Queue::serial(std::move(queueLabel))) {
  queue_.setSpecific(this, this);
}

bool FNCAbstraceLogger::isOnInternalLoggerQueue() const {
  return platform::dispatch::Queue::getSpecific(this) == this;
}

void FNCLogger::setLogLevel(uint64_t level) { hub().level.store(level, std::memory_order_relaxed); }
uint64_t FNCLogger::logLevel() { return hub().level.load(std::memory_order_relaxed); }

bool FNCLogger::isLoggable(uint64_t level) {
  if (level == FNCLogLevelAlways) return true;
  Hub& h = hub();
  if (h.urgent.load(std::memory_order_relaxed)) return false;
  const uint64_t threshold = h.level.load(std::memory_order_relaxed);
  return threshold != 0 && threshold >= level;
}

void FNCLogger::setLogUrgentMode(bool urgent) { hub().urgent.store(urgent, std::memory_order_relaxed); }
bool FNCLogger::isLogUrgentMode() { return hub().urgent.load(std::memory_order_relaxed); }
void FNCLogger::setUserLogActivied(bool active) { hub().userActive.store(active, std::memory_order_relaxed); }
bool FNCLogger::isLogUserActivied() { return hub().userActive.load(std::memory_order_relaxed); }

std::optional<std::string> FNCLogger::logs() {
  if (!isLogUserActivied()) return std::nullopt;
  return FNCDFTLogger::defaultLogger()->logs();
}

void FNCLogger::initLogger(uint64_t level, bool printStdout) {
  setLogLevel(level);
  removeAllLoggers();
  if (level == 0) return;
  addLogger(FNCDFTLogger::defaultLogger());
  if (printStdout) {
    if (FNCHelper::isDebuggerAttached()) addLogger(FNCSTDLogger::defaultLogger());
    else addLogger(FNCASLLogger::defaultLogger());
  }
}

void FNCLogger::log(std::optional<std::string> text, uint64_t level, const char* file, const char* function,
                    unsigned line, const std::optional<std::string>& tag) {
  if (!text || !isLoggable(level)) return;
  FNCLogMessage message(std::move(*text), level, file ? std::optional<std::string>(file) : std::nullopt,
                        function ? std::optional<std::string>(function) : std::nullopt, line, tag);
  if (!isLoggable(level)) return;
  Hub& h = hub();
  std::unique_lock l(h.batchLock);
  // At most kMaxWaitingRecords wait; a caller beyond them waits until records were handled (the
  // logging queue's own blocks never log through the hub, so this cannot wait for itself).
  if (h.waiting >= kMaxWaitingRecords) {
    ++h.waiters;
    h.roomLeft.wait(l, [&] { return h.waiting < kMaxWaitingRecords; });
    --h.waiters;
  }
  ++h.waiting;
  if (h.open) {
    h.open->records.push_back(std::move(message));
    return;
  }
  // The record is in its batch before the batch's block is posted: the worker that takes the
  // block at once then waits for nothing but the unlock.
  h.openLocked(std::move(message));
}

void FNCLogger::addLogger(const std::shared_ptr<FNCLoggerDelegate>& logger) {
  if (!logger) return;
  Hub& h = hub();
  std::lock_guard g(h.batchLock);
  h.sealLocked();  // records logged after this call reach the new logger
  h.queue.async([&h, logger] { registerOnQueue(h, logger); });
}

void FNCLogger::removeLogger(const std::shared_ptr<FNCLoggerDelegate>& logger) {
  if (!logger) return;
  Hub& h = hub();
  std::lock_guard g(h.batchLock);
  h.sealLocked();
  h.queue.async([&h, logger] {
    for (auto it = h.loggers.begin(); it != h.loggers.end(); ++it) {
      if (it->logger != logger) continue;
      it->loggerQueue.async([logger] { logger->willRemoveLogger(); });
      h.loggers.erase(it);
      return;
    }
  });
}

void FNCLogger::removeAllLoggers() {
  Hub& h = hub();
  std::lock_guard g(h.batchLock);
  h.sealLocked();
  h.queue.async([&h] { h.loggers.clear(); });
}

platform::dispatch::Queue FNCLogger::loggingQueue() { return hub().queue; }

}  // namespace fennic
