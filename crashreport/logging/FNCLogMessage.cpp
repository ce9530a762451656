#include "crashreport/logging/FNCLogMessage.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "platform/clock/Clock.h"

namespace fennic {

size_t FNCUTF16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      ++units;
      ++i;
      continue;
    }
    units += len == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    i += len;
  }
  return units;
}

FNCLogMessage::FNCLogMessage(std::string m, uint64_t l, std::optional<std::string> f, std::optional<std::string> fn,
                             unsigned ln, std::optional<std::string> t)
    : message(std::move(m)), level(l), file(std::move(f)), function(std::move(fn)), line(ln), tag(std::move(t)) {
  if (file) {
    std::string_view p = *file;
    if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
    if (size_t dot = p.rfind('.'); dot != std::string_view::npos) p = p.substr(0, dot);
    fileName = std::string(p);
  }
  processId = std::to_string(::getpid());
  static thread_local const std::string tid = std::to_string(static_cast<unsigned long long>(::gettid()));
  threadId = tid;  // a thread keeps its id: ask the kernel once per thread
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) threadName = name;

  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(platform::clock::wallNow().time_since_epoch()).count();
  time_t seconds = time_t(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  timestamp = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               long(ms % 1000)};
}

std::string FNCLogMessage::logLevelName() const {
  switch (level) {
    case FNCLogLevelError: case FNCLogLevelAlways: return "E";
    case FNCLogLevelWarning: return "W";
    case FNCLogLevelInfo: return "I";
    case FNCLogLevelDebug: return "D";
    case FNCLogLevelVerbose: return "V";
    default: return "U";
  }
}

std::string FNCLogMessage::logLevelFullName() const {
  switch (level) {
    case FNCLogLevelError: return "Error";
    case FNCLogLevelWarning: return "Warning";
    case FNCLogLevelInfo: return "Info";
    case FNCLogLevelDebug: return "Debug";
    case FNCLogLevelVerbose: return "Verbose";
    default: return "Unknown";
  }
}

std::string FNCLogMessage::logTag() const {
  if (tag) return *tag;
  if (fileName) return *fileName;
  return "FNCLog";
}

}  // namespace fennic
