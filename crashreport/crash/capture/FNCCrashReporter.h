// The link between the crash capture and the crash module: the incident flag, the module filter
// and the module as delegate; and the stack samples that the stall monitor takes. A sampled
// thread stands still (parked through the dump signal, which the signal kind installs) only while
// its registers and frame addresses are read; symbols and images are looked up after every
// thread runs again.
//
// Thread-safety: the incident flag is read and set in one atomic step; the delegate and the
// filter are set at start and read by the capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fennic {

class FNCCrashReport;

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

  // ---- stack samples ----
  // The main thread's return addresses, innermost first; nothing when the threads cannot be
  // listed, the caller is the main thread, the main thread does not stand still or its walk
  // gives no address.
  std::optional<std::vector<uint64_t>> mainThreadCallStackReturnAddresses();
  // Every thread (the caller's marked), their names and symbolicated frames and the images they
  // run in, as a report of its own made now; null when the threads cannot be listed.
  std::shared_ptr<FNCCrashReport> allThreadCallStackSymbols();
  // The same for the main thread alone; null under the conditions of the first sample.
  std::shared_ptr<FNCCrashReport> mainThreadCallStackSymbols();

  // The text of the C string; the default when it is absent; "" when both are.
  static std::string cstringToNSString(const char* text, const char* defaultValue);

 private:
  std::atomic<bool> crashIncident_{false};
  mutable std::mutex lock_;
  std::shared_ptr<FNCCrashReporterDelegate> delegate_;
  std::vector<std::string> filter_;
};

}  // namespace fennic
