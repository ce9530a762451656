/*
 * Turns records into text lines and keeps the most recent ones within a line limit and a character
 * limit. logMessage() builds the line without the lock and hands it to addLog(), which measures it
 * and only then locks, evicts from the front and appends. Lines, lengths and total change together
 * under that lock.
 */
#include "crashreport/logging/FNCDFTLogger.h"

#include <cstdio>

namespace fennic {

std::shared_ptr<FNCDFTLogger> FNCDFTLogger::defaultLogger() {
  static const auto ring = std::make_shared<FNCDFTLogger>();
  return ring;
}

FNCDFTLogger::FNCDFTLogger() : FNCAbstraceLogger("fennic.logging.logger") {}

namespace {

// "%.2d" and "%.3ld" of the time stamp, written by hand: the ring takes every record of a burst.
void putDigits(std::string& out, long value, int width) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  // Negating as unsigned also covers the smallest long, whose magnitude does not fit in a long.
  unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) out += '-';
  // Zeros fill up to width without cutting longer values: 7 at width 3 gives "007", 1234 stays
  // "1234".
  for (int k = n; k < width; ++k) out += '0';
  while (n) out += digits[--n];
}

}  // namespace

void FNCDFTLogger::logMessage(const FNCLogMessage& m) {
  const FNCLogTimestamp& t = m.timestamp;
  std::string line;
  line.reserve(40 + m.processId.size() + m.message.size());
  const struct {
    long value;
    int width;
    char after;
  } parts[] = {{t.month, 2, '-'}, {t.day, 2, ' '}, {t.hour, 2, ':'}, {t.minute, 2, ':'}, {t.second, 2, '.'},
               {t.milliseconds, 3, 0}};
  for (const auto& p : parts) {
    putDigits(line, p.value, p.width);
    if (p.after) line += p.after;
  }
  line += ' ';
  line += m.processId;
  line += " - ";
  line += m.logLevelName();
  line += ' ';
  line += m.logTag();
  line += ": ";
  line += m.message;
  addLog(platform::Value(std::move(line)));
}

void FNCDFTLogger::addLog(const platform::Value& value) {
  const std::string* line = value.asString();
  if (!line) return;
  const size_t length = FNCUTF16Length(*line);
  std::lock_guard g(lock_);
  // The kept lines' lengths are remembered with them, so making room never measures a line again.
  while (total_ + length > kMaxCharacters) {
    if (lengths_.empty()) return;  // nothing left to make room with: the new line does not fit
    lines_.removeFirstObject();
    total_ -= lengths_.front();
    lengths_.pop_front();
  }
  lines_.addObject(value);
  lengths_.push_back(length);
  total_ += length;
  if (lengths_.size() > kMaxLines) {
    // The 201st line leads here: 201 / 5 = 40 lines go and 161 stay, so 39 more fit before the
    // next one trims again.
    const size_t drop = lengths_.size() / 5;
    // Must run before the erase, while the dropped lengths are still there to subtract.
    for (size_t i = 0; i < drop; ++i) total_ -= lengths_[i];
    lengths_.erase(lengths_.begin(), lengths_.begin() + static_cast<std::ptrdiff_t>(drop));
    lines_.removeObjectsInRange(0, drop);
  }
}

std::string FNCDFTLogger::logs() const {
  std::lock_guard g(lock_);
  std::string out;
  const size_t n = lines_.count();
  for (size_t i = 0; i < n; ++i) {
    // Separators are not part of total_, which counts the lines alone.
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
