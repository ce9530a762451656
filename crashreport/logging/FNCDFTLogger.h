// The ring of recent log lines whose text becomes the "fenniclog.txt" attachment of crash reports.
//
// Each record becomes the line "<MM-dd HH:mm:ss.SSS> <pid> - <level letter> <tag>: <message>".
// Adding a line keeps these invariants: at most 29999 characters (UTF-16 code units) in all, at most
// 200 lines, and the running total equal to the sum of the kept lines' lengths. Old lines make room
// for a new one; a line that cannot fit even in an empty ring is dropped (and the ring is empty);
// past 200 lines the oldest fifth goes at once, so trimming is rare.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "crashreport/logging/FNCLogger.h"
#include "crashreport/logging/FNCSafeMutableArray.h"

namespace fennic {

class FNCDFTLogger final : public FNCAbstraceLogger {
 public:
  static constexpr size_t kMaxLines = 200;
  static constexpr size_t kMaxCharacters = 29999;

  // The ring the hub registers.
  static std::shared_ptr<FNCDFTLogger> defaultLogger();
  FNCDFTLogger();

  void logMessage(const FNCLogMessage& message) override;
  std::string loggerName() const override { return "fennic.logging.logger"; }

  // Adds one line (anything but a text is ignored).
  void addLog(const platform::Value& line);
  // The kept lines, oldest first, joined with U+0001, carriage return and line feed.
  std::string logs() const;
  size_t lineCount() const { return lines_.count(); }
  size_t totalLength() const;

 private:
  mutable std::mutex lock_;
  FNCSafeMutableArray lines_{kMaxLines};
  std::deque<size_t> lengths_;  // of each kept line, in the same order
  size_t total_ = 0;
};

}  // namespace fennic
