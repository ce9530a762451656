#include "crashreport/logging/FNCLogger.h"

#include <atomic>
#include <vector>

#include "crashreport/env/FNCHelper.h"
#include "crashreport/logging/FNCASLLogger.h"
#include "crashreport/logging/FNCDFTLogger.h"
#include "crashreport/logging/FNCSTDLogger.h"
#include "platform/dispatch/Semaphore.h"

namespace fennic {

const char GlobalLoggingQueueIdentityKey = 0;

namespace {

struct Hub {
  std::atomic<uint64_t> level{FNCLogLevelWarning};
  std::atomic<bool> urgent{false};
  std::atomic<bool> userActive{false};
  platform::dispatch::Queue queue = platform::dispatch::Queue::serial("fennic.logging");
  platform::dispatch::Semaphore slots{1000};
  std::vector<FNCLoggerInfo> loggers;  // only touched on the logging queue
};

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

void FNCLogger::log(const std::optional<std::string>& text, uint64_t level, const char* file, const char* function,
                    unsigned line, const std::optional<std::string>& tag) {
  if (!text || !isLoggable(level)) return;
  auto message = std::make_shared<const FNCLogMessage>(
      *text, level, file ? std::optional<std::string>(file) : std::nullopt,
      function ? std::optional<std::string>(function) : std::nullopt, line, tag);
  if (!isLoggable(level)) return;
  Hub& h = hub();
  h.slots.wait();
  h.queue.async([&h, message] {
    if (isLoggable(message->level)) {
      for (const FNCLoggerInfo& info : h.loggers) {
        auto logger = info.logger;
        info.loggerQueue.sync([&] { logger->logMessage(*message); });
      }
    }
    h.slots.signal();
  });
}

void FNCLogger::addLogger(const std::shared_ptr<FNCLoggerDelegate>& logger) {
  if (!logger) return;
  Hub& h = hub();
  h.queue.async([&h, logger] { registerOnQueue(h, logger); });
}

void FNCLogger::removeLogger(const std::shared_ptr<FNCLoggerDelegate>& logger) {
  if (!logger) return;
  Hub& h = hub();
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
  h.queue.async([&h] { h.loggers.clear(); });
}

platform::dispatch::Queue FNCLogger::loggingQueue() { return hub().queue; }

}  // namespace fennic
