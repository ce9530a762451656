#include "crashreport/crash/capture/FNCCrashReporter.h"

#include "crashreport/crash/handlers/FNCCrashHandler.h"

namespace fennic {

FNCCrashReporter& FNCCrashReporter::sharedReporter() {
  static FNCCrashReporter* reporter = new FNCCrashReporter;  // lives until the process ends
  return *reporter;
}

bool FNCCrashReporter::enableCrashReporter() {
  FNCCrashHandler::installHandlerWithCrashType(FNCCrashTypeAll);
  return true;
}

bool FNCCrashReporter::disableCrashReporter() {
  FNCCrashHandler::uninstallHandlerByCrashType(FNCCrashTypeAll);
  return false;
}

bool FNCCrashReporter::detectiveCrashReporterRunning() {
  FNCCrashHandler::detectiveHandlerRunning();
  return false;
}

void FNCCrashReporter::setCrashIncident(bool incident) {
  crashIncident_ = incident;
  if (!incident) return;
  if (auto d = delegate()) d->didCrashAccidentHappened();
}

void FNCCrashReporter::sendLiveCrashReport() {
  if (auto d = delegate()) d->willSendCrashReport();
}

void FNCCrashReporter::setDelegate(std::shared_ptr<FNCCrashReporterDelegate> delegate) {
  std::lock_guard g(lock_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<FNCCrashReporterDelegate> FNCCrashReporter::delegate() const {
  std::lock_guard g(lock_);
  return delegate_;
}

void FNCCrashReporter::setCallStackSymbolExcludeFilter(std::vector<std::string> filter) {
  std::lock_guard g(lock_);
  filter_ = std::move(filter);
}

std::vector<std::string> FNCCrashReporter::callStackSymbolExcludeFilter() const {
  std::lock_guard g(lock_);
  return filter_;
}

std::optional<std::string> FNCCrashReporter::accidentShouldIgnoredAccordingCallStackSymbols(
    const std::vector<std::string>& lines) const {
  auto filter = callStackSymbolExcludeFilter();
  if (filter.empty() || lines.empty()) return std::nullopt;
  for (const auto& line : lines) {
    for (const auto& name : filter) {
      if (line.find(" " + name + " ") != std::string::npos) return name;
    }
  }
  return std::nullopt;
}

std::string FNCCrashReporter::cstringToNSString(const char* text, const char* defaultValue) {
  if (text) return text;
  return defaultValue ? defaultValue : "";
}

}  // namespace fennic
