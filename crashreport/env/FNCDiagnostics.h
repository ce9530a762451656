// The SDK's own diagnostic lines ("[Fennic][Debug] ...", "[Fennic][Error] ..."), written straight
// to the process's log (platform/log), never through the SDK's logging hub. Debug and info lines are
// written only while the SDK's debug switch is on; warnings and errors always.
//
// The debug switch is one process-wide flag, set by the start sequence from the configuration's
// debug mode (FNCConstants::enableDebugLog) and read by every layer of the SDK, the store included.
#pragma once

#include "crashreport/store/FNCDataManager.h"
#include "platform/log/Log.h"

namespace fennic {

inline bool FNCDebugLogEnabled() { return FNCDataManager::isDebugLogEnabled(); }

// A debug or info line: only while the debug switch is on (the arguments are not evaluated otherwise).
#define FNC_LOG_DEBUG(fmt, ...)                                                      \
  do {                                                                               \
    if (::fennic::FNCDebugLogEnabled()) AG_LOG_PLAIN(fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// A warning or error line: always.
#define FNC_LOG_ALWAYS(fmt, ...) AG_LOG_PLAIN(fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace fennic
