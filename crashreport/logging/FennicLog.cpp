/*
 * Translates the application's level indices into hub levels and passes finished texts on, the C
 * entries formatting theirs first and then joining the same path.
 */
#include "crashreport/logging/FennicLog.h"

#include <cstdio>
#include <string>

namespace fennic {

uint64_t FennicLog::convert(uint64_t index) {
  static constexpr uint64_t masks[] = {0, 1, 2, 4, 8, 16};
  return index > 5 ? 16 : masks[index];
}

void FennicLog::initLogger(uint64_t levelIndex, bool consolePrint) {
  FNCLogger::initLogger(convert(levelIndex), consolePrint);
}

void FennicLog::levelLogs(uint64_t levelIndex, std::optional<std::string> text) {
  // Set before the level test, so even a filtered call lets FNCLogger::logs() return the ring's
  // text.
  FNCLogger::setUserLogActivied(true);
  const uint64_t level = convert(levelIndex);
  if (!FNCLogger::isLoggable(level) || !text) return;
  FNCLogger::log(std::move(text), level);
}

}  // namespace fennic

void FNCLogv(unsigned long levelIndex, const char* format, va_list arguments) {
  if (levelIndex == 0 || !format) return;
  // The measuring pass uses up its argument list, so it runs on a copy and leaves the original for
  // the second pass.
  va_list copy;
  va_copy(copy, arguments);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(size_t(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);  // its terminator over the string's own
  fennic::FennicLog::levelLogs(levelIndex, std::move(text));
}

void FNCLog(unsigned long levelIndex, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FNCLogv(levelIndex, format, arguments);
  va_end(arguments);
}
