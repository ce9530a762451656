#include "crashreport/logging/FNCDFTLogger.h"

#include <cstdio>

namespace fennic {

std::shared_ptr<FNCDFTLogger> FNCDFTLogger::defaultLogger() {
  static const auto ring = std::make_shared<FNCDFTLogger>();
  return ring;
}

FNCDFTLogger::FNCDFTLogger() : FNCAbstraceLogger("fennic.logging.logger") {}

void FNCDFTLogger::logMessage(const FNCLogMessage& m) {
  char time[40];
  std::snprintf(time, sizeof time, "%.2d-%.2d %.2d:%.2d:%.2d.%.3ld", m.timestamp.month, m.timestamp.day,
                m.timestamp.hour, m.timestamp.minute, m.timestamp.second, m.timestamp.milliseconds);
  addLog(platform::Value(std::string(time) + " " + m.processId + " - " + m.logLevelName() + " " + m.logTag() + ": " +
                         m.message));
}

void FNCDFTLogger::addLog(const platform::Value& value) {
  const std::string* line = value.asString();
  if (!line) return;
  const size_t length = FNCUTF16Length(*line);
  std::lock_guard g(lock_);
  while (total_ + length > kMaxCharacters) {
    platform::Value oldest = lines_.firstObject();
    const std::string* text = oldest.asString();
    if (!text) return;  // nothing left to make room with: the new line does not fit
    lines_.removeFirstObject();
    total_ -= FNCUTF16Length(*text);
  }
  lines_.addObject(value);
  total_ += length;
  if (lines_.count() > kMaxLines) {
    const size_t drop = lines_.count() / 5;
    lines_.lock();
    for (size_t i = 0; i < drop; ++i) {
      const platform::Value old = lines_.objectAtIndex(i);
      if (const std::string* text = old.asString()) total_ -= FNCUTF16Length(*text);
    }
    lines_.removeObjectsInRange(0, drop);
    lines_.unlock();
  }
}

std::string FNCDFTLogger::logs() const {
  std::lock_guard g(lock_);
  std::string out;
  const size_t n = lines_.count();
  for (size_t i = 0; i < n; ++i) {
    if (i) out += "\x01\r\n";
    const platform::Value line = lines_.objectAtIndex(i);
    if (const std::string* text = line.asString()) out += *text;
  }
  return out;
}

size_t FNCDFTLogger::totalLength() const {
  std::lock_guard g(lock_);
  return total_;
}

}  // namespace fennic
