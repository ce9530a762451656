#include "crashreport/logging/FNCLogger.h"

#include <atomic>
#include <condition_variable>
#include <memory>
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
// Records are made in a ring of slots that lives with the hub (made in runs of 64 slots as the
// records first reach them, so a process that logs little never makes most of them), each slot
// keeping its texts' room for the next record it holds: a record costs its caller a lock, the copy
// of its texts and no allocation once the slots have grown to the usual lengths. A slot whose
// message was unusually long gives its room back after delivery.
constexpr size_t kSlots = 1024;  // more than the records that may wait
constexpr size_t kSlotsPerRun = 64;
constexpr size_t kKeptMessageRoom = 4096;
// A drain block that has delivered everything looks for new records this long before it ends, so
// that a record logged soon after the last one finds it awake and needs no block of its own.
constexpr auto kLinger = std::chrono::microseconds(50);

struct Hub {
  std::atomic<uint64_t> level{FNCLogLevelWarning};
  std::atomic<bool> urgent{false};
  std::atomic<bool> userActive{false};
  platform::dispatch::Queue queue = platform::dispatch::Queue::serial("fennic.logging");
  std::vector<FNCLoggerInfo> loggers;  // only touched on the logging queue

  std::mutex lock;
  std::condition_variable roomLeft;
  std::unique_ptr<FNCLogMessage[]> runs[kSlots / kSlotsPerRun];  // made when first reached
  FNCLogMessage& slot(uint64_t i) { return runs[(i % kSlots) / kSlotsPerRun][i % kSlotsPerRun]; }
  uint64_t head = 0;  // the next record to deliver; only a drain block moves it
  uint64_t tail = 0;  // the next slot to fill
  std::atomic<uint64_t> published{0};  // tail, for a lingering drain block that does not hold the lock
  std::atomic<uint64_t> seals{0};      // counts the seals, which end a linger
  size_t waiters = 0;                  // callers waiting for room or for a flush
  // The drain block that takes the records logged now (0: none, the next record posts one). A
  // registration seals it: it then delivers the records logged before the seal and ends, and the
  // records after the registration go to a block posted after it.
  uint64_t openBlock = 0;
  uint64_t lastBlock = 0;
  std::vector<std::pair<uint64_t, uint64_t>> sealedEnds;  // (block, end) of sealed blocks still to run

  void sealLocked() {
    if (openBlock == 0) return;
    sealedEnds.emplace_back(openBlock, tail);
    openBlock = 0;
    seals.fetch_add(1, std::memory_order_release);
  }
  // Where the block stops: the newest record while it is open, the seal's position once sealed.
  uint64_t endLocked(uint64_t block) const {
    if (block == openBlock) return tail;
    for (const auto& [b, end] : sealedEnds)
      if (b == block) return end;
    return head;
  }
  void drain(uint64_t block);
  void deliver(uint64_t from, uint64_t to);
};

void Hub::drain(uint64_t block) {
  std::unique_lock l(lock, std::defer_lock);
  // The caller that posted the block may still hold the lock for a moment.
  platform::dispatch::lockBriefly(l);
  for (;;) {
    const uint64_t end = endLocked(block);
    if (head != end) {
      const uint64_t from = head;
      l.unlock();
      deliver(from, end);
      l.lock();
      head = end;
      if (waiters > 0) roomLeft.notify_all();  // callers waiting for room, and flushes
      continue;
    }
    if (block != openBlock) {
      std::erase_if(sealedEnds, [block](const auto& e) { return e.first == block; });
      return;
    }
    const uint64_t seen = tail;
    const uint64_t sealsSeen = seals.load(std::memory_order_relaxed);
    l.unlock();
    const auto until = std::chrono::steady_clock::now() + kLinger;
    for (unsigned n = 0;; ++n) {
      if (published.load(std::memory_order_acquire) != seen || seals.load(std::memory_order_acquire) != sealsSeen)
        break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if ((n & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    platform::dispatch::lockBriefly(l);
    if (block == openBlock && head == tail) {
      openBlock = 0;  // the next record posts a block of its own
      return;
    }
  }
}

void Hub::deliver(uint64_t from, uint64_t to) {
  std::vector<const FNCLogMessage*> passing;
  passing.reserve(size_t(to - from));
  for (uint64_t i = from; i < to; ++i) {
    const FNCLogMessage& r = slot(i);
    if (FNCLogger::isLoggable(r.level)) passing.push_back(&r);
  }
  if (!passing.empty()) {
    for (const FNCLoggerInfo& info : loggers) {
      auto logger = info.logger;
      info.loggerQueue.sync([&] {
        for (const FNCLogMessage* m : passing) logger->logMessage(*m);
      });
    }
  }
  for (uint64_t i = from; i < to; ++i) {
    std::string& message = slot(i).message;
    if (message.capacity() > kKeptMessageRoom) std::string().swap(message);
  }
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

void FNCLogger::log(std::optional<std::string_view> text, uint64_t level, const char* file, const char* function,
                    unsigned line, const std::optional<std::string>& tag) {
  if (!text || !isLoggable(level)) return;
  Hub& h = hub();
  std::unique_lock l(h.lock);
  // At most kMaxWaitingRecords wait; a caller beyond them waits until records were handled (the
  // logging queue's own blocks never log through the hub, so this cannot wait for itself).
  if (h.tail - h.head >= kMaxWaitingRecords) {
    ++h.waiters;
    h.roomLeft.wait(l, [&] { return h.tail - h.head < kMaxWaitingRecords; });
    --h.waiters;
  }
  if (!isLoggable(level)) return;
  auto& run = h.runs[(h.tail % kSlots) / kSlotsPerRun];
  if (!run) run = std::make_unique<FNCLogMessage[]>(kSlotsPerRun);
  h.slot(h.tail).refill(*text, level, file, function, line, tag);
  ++h.tail;
  h.published.store(h.tail, std::memory_order_release);
  if (h.openBlock != 0) return;  // a drain block is queued, running or lingering: it takes this one
  // The record is in its slot before the block is posted: the worker that takes the block at once
  // then waits for nothing but the unlock. Posted under the lock, so that a registration asked for
  // after this call comes after the block.
  const uint64_t block = h.openBlock = ++h.lastBlock;
  h.queue.async([&h, block] { h.drain(block); });
}

void FNCLogger::addLogger(const std::shared_ptr<FNCLoggerDelegate>& logger) {
  if (!logger) return;
  Hub& h = hub();
  std::lock_guard g(h.lock);
  h.sealLocked();  // records logged after this call reach the new logger
  h.queue.async([&h, logger] { registerOnQueue(h, logger); });
}

void FNCLogger::removeLogger(const std::shared_ptr<FNCLoggerDelegate>& logger) {
  if (!logger) return;
  Hub& h = hub();
  std::lock_guard g(h.lock);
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
  std::lock_guard g(h.lock);
  h.sealLocked();
  h.queue.async([&h] { h.loggers.clear(); });
}

platform::dispatch::Queue FNCLogger::loggingQueue() { return hub().queue; }

void FNCLogger::flush() {
  Hub& h = hub();
  std::unique_lock l(h.lock);
  const uint64_t until = h.tail;
  ++h.waiters;
  h.roomLeft.wait(l, [&] { return h.head >= until; });
  --h.waiters;
}

}  // namespace fennic
