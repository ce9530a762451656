#include "crashreport/logging/FennicLog.h"

#include <cstdio>
#include <vector>

namespace fennic {

uint64_t FennicLog::convert(uint64_t index) {
  static constexpr uint64_t masks[] = {0, 1, 2, 4, 8, 16};
  return index > 5 ? 16 : masks[index];
}

void FennicLog::initLogger(uint64_t levelIndex, bool consolePrint) {
  FNCLogger::initLogger(convert(levelIndex), consolePrint);
}

void FennicLog::levelLogs(uint64_t levelIndex, const std::optional<std::string>& text) {
  FNCLogger::setUserLogActivied(true);
  const uint64_t level = convert(levelIndex);
  if (!FNCLogger::isLoggable(level) || !text) return;
  FNCLogger::log(text, level);
}

}  // namespace fennic

void FNCLogv(unsigned long levelIndex, const char* format, va_list arguments) {
  if (levelIndex == 0 || !format) return;
  va_list copy;
  va_copy(copy, arguments);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::vector<char> text(size_t(n) + 1);
  std::vsnprintf(text.data(), text.size(), format, arguments);
  fennic::FennicLog::levelLogs(levelIndex, std::string(text.data(), size_t(n)));
}

void FNCLog(unsigned long levelIndex, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FNCLogv(levelIndex, format, arguments);
  va_end(arguments);
}
