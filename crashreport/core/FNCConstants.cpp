/*
 * Supplies the report addresses, debug switch and must-log line by delegating to the settings, the
 * store and the logging hub, and keeps no state of its own beyond two exported version constants.
 */
#include "crashreport/core/FNCConstants.h"

#include "crashreport/env/FNCSettings.h"
#include "crashreport/logging/FNCLogger.h"

extern "C" {
const unsigned char FennicKXMacVersionString[] = "@(#)PROGRAM:FennicKXMac  PROJECT:FennicCocoa-1\n";
const double FennicKXMacVersionNumber = 1.0;
}

namespace fennic {

std::string FNCConstants::defaultRequestUrl() { return FNCSettings::current().httpRequestUrl(); }
std::string FNCConstants::defaultTLSRequestUrl() { return FNCSettings::current().tlsRequestUrl(); }

// One switch for the whole SDK: the store's debug lines follow it too.
void FNCConstants::enableDebugLog(bool enabled) { FNCDataManager::setDebugLogEnabled(enabled); }
bool FNCConstants::isDebugLogEnabled() { return FNCDataManager::isDebugLogEnabled(); }

void FNCConstants::level(uint64_t, const std::string& text) {
  // With debug on and a threshold of 2, only the hub gets the text; with debug off, or a threshold
  // of 0, it is also written here directly.
  if (!isDebugLogEnabled() || FNCLogger::logLevel() == 0) AG_LOG_PLAIN("[Fennic] %@", text);
  FNCLogger::log(text, FNCLogLevelAlways);
}

}  // namespace fennic
