// The application's side of the SDK's logging hub.
//
// Level indices 0..5 map to the hub's levels 0 (off), 1, 2, 4, 8, 16; an index above 5 is 16.
// Every FennicLog call first marks the public log as used (so a crash report asks for the ring's
// text), then, when the level passes the hub's test and a text or format is given, hands the text
// to the hub without file, function or line. Formats are platform/log's ("%@" included).
//
// FNCLog and FNCLogv are the C entries: nothing for index 0 or a missing format; otherwise the
// printf-formatted text goes to FennicLog::levelLogs.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crashreport/logging/FNCLogger.h"

namespace fennic {

class FennicLog {
 public:
  static uint64_t convert(uint64_t levelIndex);
  static void initLogger(uint64_t levelIndex, bool consolePrint);

  // At info.
  template <class... Args>
  static void log(std::string_view format, const Args&... args) {
    levelTag(3, std::nullopt, format, args...);
  }
  template <class... Args>
  static void level(uint64_t levelIndex, std::string_view format, const Args&... args) {
    levelTag(levelIndex, std::nullopt, format, args...);
  }
  template <class... Args>
  static void levelTag(uint64_t levelIndex, const std::optional<std::string>& tag, std::string_view format,
                       const Args&... args) {
    FNCLogger::setUserLogActivied(true);
    const uint64_t level = convert(levelIndex);
    if (!FNCLogger::isLoggable(level) || format.data() == nullptr) return;
    FNCLogger::log(platform::log::format(format, args...), level, nullptr, nullptr, 0, tag);
  }
  // A prepared text (not a format).
  static void levelLogs(uint64_t levelIndex, std::optional<std::string> text);
};

}  // namespace fennic

extern "C" {
void FNCLog(unsigned long levelIndex, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FNCLogv(unsigned long levelIndex, const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
}
