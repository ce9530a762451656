// The SDK's logging hub: one process-wide level threshold, records handed in order to every
// registered logger, each on that logger's own queue.
//
// Loggable test for a level L: YES when L is 32 (always); otherwise NO in urgent mode (set by the
// crash module after a crash, so only always-lines get through) or when the threshold is 0;
// otherwise YES when the threshold is at least L. The threshold starts at 2.
//
// Logging a text: nothing for a missing text or a level that fails the test; otherwise the caller
// makes the record in a slot of the hub's ring (no allocation once the slot has room for the texts)
// and it is handed to the serial queue "fennic.logging": one drain block there takes every record
// logged while it is queued or running, and after delivering the last one it looks for new ones for
// a few tens of microseconds before it ends, so a caller posts a block only when none is there. At
// most 1000 records wait: the 1001st caller blocks until records have been handled. On the logging
// queue the records whose level still passes go to every registered logger in registration order,
// synchronously on each logger's queue (one hand-off per run of records and logger), so every
// logger sees the records in posting order.
//
// Never call the hub from a signal handler (it allocates and may block): use FNCSignalSafeLog.h.
//
// First use of the hub registers the ring logger (FNCDFTLogger); initLogger() replaces the loggers:
// with a threshold of 0 no logger stays and nothing but always-lines is logged (and they reach no
// logger).
//
// Thread-safety: every member may be called from any thread. Registration and removal run on the
// logging queue, in the order they were asked for, between records: a logger added (removed) sees
// exactly the records logged after (before) the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crashreport/logging/FNCLogMessage.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"

namespace fennic {

// What a logger implements: logMessage is called for every record; the rest is optional.
class FNCLoggerDelegate {
 public:
  virtual ~FNCLoggerDelegate() = default;
  virtual void logMessage(const FNCLogMessage& message) = 0;
  // Called asynchronously on the logger's queue after it was registered / before it is removed.
  virtual void didAddLogger() {}
  virtual void willRemoveLogger() {}
  virtual void flush() {}
  // The logger's own queue; without one the hub makes a serial queue labelled loggerName().
  virtual std::optional<platform::dispatch::Queue> loggerQueue() const { return std::nullopt; }
  virtual std::string loggerName() const { return std::string(); }
};

// Base of the standard-output and ring loggers: a serial queue of their own, marked with a
// queue-specific key whose value is the logger.
class FNCAbstraceLogger : public FNCLoggerDelegate {
 public:
  void logMessage(const FNCLogMessage&) override {}
  std::optional<platform::dispatch::Queue> loggerQueue() const override { return queue_; }
  // Whether the caller runs on this logger's queue.
  bool isOnInternalLoggerQueue() const;

 protected:
  explicit FNCAbstraceLogger(std::string queueLabel);

 private:
  platform::dispatch::Queue queue_;
};

// One registered logger.
struct FNCLoggerInfo {
  std::shared_ptr<FNCLoggerDelegate> logger;
  uint64_t level = 0;  // the threshold at registration (not used to filter)
  platform::dispatch::Queue loggerQueue;
};

// The queue-specific key of the logging queue.
extern const char GlobalLoggingQueueIdentityKey;

class FNCLogger {
 public:
  static void setLogLevel(uint64_t level);
  static uint64_t logLevel();
  static bool isLoggable(uint64_t level);
  static void setLogUrgentMode(bool urgent);
  static bool isLogUrgentMode();
  static void setUserLogActivied(bool active);
  static bool isLogUserActivied();
  // The ring's text when the application has used the public log calls, else nothing.
  static std::optional<std::string> logs();

  // Sets the threshold and the loggers: none for 0; else the ring, and with print the
  // standard-output logger when a debugger is attached, the system-log logger otherwise.
  static void initLogger(uint64_t level, bool printStdout);

  // Hands a prepared text to the loggers (the record keeps a copy of it).
  static void log(std::optional<std::string_view> text, uint64_t level, const char* file = nullptr,
                  const char* function = nullptr, unsigned line = 0, const std::optional<std::string>& tag = {});
  // The same after formatting (platform/log formats, "%@" included); the format is not used when
  // the level fails the test.
  template <class... Args>
  static void levelLog(uint64_t level, const char* file, const char* function, unsigned line,
                       const std::optional<std::string>& tag, std::string_view format, const Args&... args) {
    if (!isLoggable(level) || format.data() == nullptr) return;
    log(platform::log::format(format, args...), level, file, function, line, tag);
  }

  static void addLogger(const std::shared_ptr<FNCLoggerDelegate>& logger);
  static void removeLogger(const std::shared_ptr<FNCLoggerDelegate>& logger);
  static void removeAllLoggers();

  // The serial queue "fennic.logging": a sync() on it returns after every record posted before.
  static platform::dispatch::Queue loggingQueue();
  // Returns once every record logged before the call was handed to the loggers (or dropped by its
  // level), leaving the drain block as it is. Not from a logger's logMessage (it would wait for
  // itself).
  static void flush();
};

}  // namespace fennic
