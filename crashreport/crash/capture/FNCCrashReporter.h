// The link between the crash capture and the crash module: the incident flag, the module filter
// and the module as delegate. (The stack samples of the stall monitor are the crash module's.)
//
// Thread-safety: the incident flag is read and set in one atomic step; the delegate and the
// filter are set at start and read by the capture.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fennic {

class FNCCrashReporterDelegate {
 public:
  virtual ~FNCCrashReporterDelegate() = default;
  // The first incident of the process (on the crashing thread, once the raw scene is on disk).
  virtual void didCrashAccidentHappened() {}
  virtual void didCaughtCrash(const void* /*object*/) {}
  // The scene is complete: package and send the live report.
  virtual void willSendCrashReport() {}
};

class FNCCrashReporter {
 public:
  static FNCCrashReporter& sharedReporter();

  // Installs the hooks (mask 23); YES whatever was installed.
  bool enableCrashReporter();
  // Uninstalls them; NO.
  bool disableCrashReporter();
  // Re-installs the signal and uncaught-exception kinds that were replaced; NO.
  bool detectiveCrashReporterRunning();

  bool hasCrashIncident() const { return crashIncident_.load(); }
  // Stores the flag; YES tells the delegate (didCrashAccidentHappened).
  void setCrashIncident(bool incident);
  // Sets the flag to YES and returns what it was, without telling the delegate.
  bool exchangeCrashIncident() { return crashIncident_.exchange(true); }

  void sendLiveCrashReport();

  void setDelegate(std::shared_ptr<FNCCrashReporterDelegate> delegate);
  std::shared_ptr<FNCCrashReporterDelegate> delegate() const;

  void setCallStackSymbolExcludeFilter(std::vector<std::string> filter);
  std::vector<std::string> callStackSymbolExcludeFilter() const;
  // The first filter name that stands between two spaces in a line, or nothing.
  std::optional<std::string> accidentShouldIgnoredAccordingCallStackSymbols(const std::vector<std::string>& lines) const;

  // The text of the C string; the default when it is absent; "" when both are.
  static std::string cstringToNSString(const char* text, const char* defaultValue);

 private:
  std::atomic<bool> crashIncident_{false};
  mutable std::mutex lock_;
  std::shared_ptr<FNCCrashReporterDelegate> delegate_;
  std::vector<std::string> filter_;
};

}  // namespace fennic
