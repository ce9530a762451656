/*
 * Fills in a log record's derived fields and counts text in UTF-16 units. The constructor and
 * refill() both store the caller's values first and then run stamp(), which derives the short file
 * name from file and adds process, thread and local time. Ids, thread name and broken-down time
 * come from per-thread caches, so they need no lock.
 */
#include "crashreport/logging/FNCLogMessage.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/clock/Clock.h"

namespace fennic {

size_t FNCUTF16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    // Runs of plain ASCII, eight bytes at a time: one unit each.
    while (i + 8 <= s.size()) {
      uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      // A set top bit means a non-ASCII byte among the eight; the step below then takes one
      // character and returns to this loop.
      if (chunk & 0x8080808080808080ull) break;
      units += 8;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
    // continuation byte such as 0x80 gives 0 and is invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // Skips a single byte, so text after a broken sequence still counts: 0xE2 followed by "ab"
    // makes three units.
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

namespace {

std::atomic<uint64_t> gForks{0};
void countFork() { gForks.fetch_add(1, std::memory_order_relaxed); }

// Per thread, asked again after a fork.
const std::string& currentProcessId() {
  // The static makes the registration happen once; the handler runs in the child, where the raised
  // count outdates every cached id.
  static const int registered = pthread_atfork(nullptr, nullptr, countFork);
  (void)registered;
  struct Seen {
    // Differs from the starting count of 0, so a thread's first call fetches the id.
    uint64_t forks = ~0ull;
    std::string id;
  };
  static thread_local Seen seen;
  const uint64_t forks = gForks.load(std::memory_order_relaxed);
  if (forks != seen.forks) {
    seen.id = std::to_string(::getpid());
    seen.forks = forks;
  }
  return seen.id;
}

}  // namespace

FNCLogMessage::FNCLogMessage(std::string m, uint64_t l, std::optional<std::string> f, std::optional<std::string> fn,
                             unsigned ln, std::optional<std::string> t)
    : message(std::move(m)), level(l), file(std::move(f)), function(std::move(fn)), line(ln), tag(std::move(t)) {
  stamp();
}

namespace {

// Assigning into an existing string reuses its room; a null source clears the optional.
void assignText(std::optional<std::string>& to, const char* from) {
  if (!from) to.reset();
  else if (to) to->assign(from);
  else to.emplace(from);
}

}  // namespace

void FNCLogMessage::refill(std::string_view m, uint64_t l, const char* f, const char* fn, unsigned ln,
                           const std::optional<std::string>& t) {
  message.assign(m);
  level = l;
  assignText(file, f);
  assignText(function, fn);
  line = ln;
  if (!t) tag.reset();
  else if (tag) tag->assign(*t);
  else tag.emplace(*t);
  stamp();
}

void FNCLogMessage::stamp() {
  if (file) {
    std::string_view p = *file;
    // The directory goes first, so a dot in a directory name is never taken for the extension:
    // "v1.2/main" gives "main", "src/a.b.cpp" gives "a.b".
    if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
    if (size_t dot = p.rfind('.'); dot != std::string_view::npos) p = p.substr(0, dot);
    if (fileName) fileName->assign(p);
    else fileName.emplace(p);
  } else {
    fileName.reset();
  }
  // The process's id and the thread's id and name are asked of the kernel once (a system call
  // costs more than the rest of a record): the pid again in a forked child, the name as the
  // thread had it at its first record.
  processId = currentProcessId();
  struct ThreadFacts {
    std::string id = std::to_string(static_cast<unsigned long long>(::gettid()));
    std::string name = [] {
      // The kernel writes at most 16 bytes including the terminator; the zeroed array stays
      // terminated in any case.
      char text[17] = {};
      return ::prctl(PR_GET_NAME, text) == 0 ? std::string(text) : std::string();
    }();
  };
  static thread_local const ThreadFacts facts;
  threadId = facts.id;
  threadName = facts.name;

  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(platform::clock::wallNow().time_since_epoch()).count();
  time_t seconds = time_t(ms / 1000);
  // The local time of one second serves every record of that second on this thread.
  struct LocalSecond {
    time_t seconds = 0;
    bool known = false;
    std::tm local{};
  };
  static thread_local LocalSecond last;
  // known is needed because 0 is itself a valid second and would otherwise match the unfilled
  // cache.
  if (!last.known || last.seconds != seconds) {
    localtime_r(&seconds, &last.local);
    last.seconds = seconds;
    last.known = true;
  }
  const std::tm& local = last.local;
  // std::tm counts years from 1900 and months from 0.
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
  // Only an absent tag falls through; one that is set but empty is returned as it is.
  if (tag) return *tag;
  if (fileName) return *fileName;
  return "FNCLog";
}

}  // namespace fennic
