// One record of the SDK's logging hub, and the hub's levels.
//
// Levels are bits used as a threshold: 0 off, 1 error, 2 warning, 4 info, 8 debug, 16 verbose, and
// 32 for lines that are always logged.
//
// A record is made on the logging thread's caller and keeps everything a logger prints: the
// message, its level, where it came from (file, function, line, tag), the process and thread, and
// the local time of its creation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennic {

enum FNCLogLevel : uint64_t {
  FNCLogLevelOff = 0,
  FNCLogLevelError = 1,
  FNCLogLevelWarning = 2,
  FNCLogLevelInfo = 4,
  FNCLogLevelDebug = 8,
  FNCLogLevelVerbose = 16,
  FNCLogLevelAlways = 32,
};

// The number of UTF-16 code units of a UTF-8 text (the platform's character count); a byte that
// is not part of a valid sequence counts as one.
size_t FNCUTF16Length(std::string_view utf8);

struct FNCLogTimestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long milliseconds = 0;
};

class FNCLogMessage {
 public:
  // Reads the process, the calling thread and the time (platform clock, local time).
  FNCLogMessage(std::string message, uint64_t level, std::optional<std::string> file,
                std::optional<std::string> function, unsigned line, std::optional<std::string> tag);
  // An empty record, to be filled by refill().
  FNCLogMessage() = default;

  // Makes this the record of a new message, as the constructor does, into the texts' room that is
  // already there (a record kept for reuse allocates nothing for texts that fit).
  void refill(std::string_view message, uint64_t level, const char* file, const char* function, unsigned line,
              const std::optional<std::string>& tag);

  std::string message;
  uint64_t level = 0;
  std::optional<std::string> file;
  std::optional<std::string> fileName;  // last component of file without what follows its last "."
  std::optional<std::string> function;
  unsigned line = 0;
  std::optional<std::string> tag;
  std::string processId;   // "%d"
  std::string threadId;    // the kernel's thread id, "%llu"
  std::string threadName;  // the thread's name at its first record ("" when unnamed)
  FNCLogTimestamp timestamp;

  // "E" for 1 and 32, "W", "I", "D", "V" for 2, 4, 8, 16, else "U".
  std::string logLevelName() const;
  // "Error", "Warning", "Info", "Debug", "Verbose" for 1, 2, 4, 8, 16, else "Unknown".
  std::string logLevelFullName() const;
  // The tag, else the file name, else "FNCLog".
  std::string logTag() const;

 private:
  // The file's name, the process, the thread and the time, from file and the calling thread.
  void stamp();
};

}  // namespace fennic
