// Sorv: the antivirus engine stand-in. Started with the single argument "/stdin", it reads one
// absolute path per line on standard input and answers each with a result block on standard output:
//
//     <path>
//     virus id: <8 hex digits>        (only for a detection)
//     virus name: <name>              (only for a detection)
//     ====================
//
// Files are judged by libclamav with the signature databases found in the engine folder (the folder
// of this executable, or SORV_DB_DIR): the .ndb/.hdb files we ship and any database a user adds.
//
// Limits: the library's defaults would pass larger files over unread and call them clean. Every file
// is judged whole up to the largest size the library can scan and for up to kMaxScanTimeMs, which
// leaves the daemon's wait for an answer (30 s) room. The size asked for (kMaxAskedSize) is not the
// size the library takes: it lowers a file size limit it cannot honour to its own bound (2 GiB - 3
// bytes here) and says nothing of a larger file but "clean", so the bound in force is read back
// from the library once it is set, and a file above it (seen before the scan or, for a file that
// grew meanwhile, after it) is not judged. A file the library passes over for its size or its scan
// time is answered with
//     scan error: not judged (<the library's limit name>)
// in its block and no virus lines, so it is never taken for a clean file.
//
// An engine that cannot do its work answers so, never "clean": when the library fails at its own
// work while it looks at a file (it reports an error, most often that it cannot make its temporary
// folder in TMPDIR, which someone removed) and would still call the file clean, or when it gives
// up for want of temporary room, the block holds
//     engine error: <what the library said>
// and no virus lines. Such an engine is of no use until it is started again with what it needs.
//
// A detection is named by its signature's own name: the library marks names from databases it
// does not know as official with a ".UNOFFICIAL" suffix, which is not part of the name and is
// dropped (once) here.
//
// Answers go out as soon as no further request is waiting. While the next one has already
// arrived (the daemon sends requests ahead), up to kMaxHeldAnswers answers of small files are
// written together, so that the daemon is woken once for them, not once for each; an answer waits
// at most kMaxHoldTimeNs for the next file to begin, and before a larger file (kMaxHeldFileSize)
// or one that cannot be looked at, what is held goes out first. A crash on a file writes the
// answers it held before the process ends by its signal.
//
// Switches for tests (environment variables; all but SORV_CRASH_ON have every answer sent at once):
//   SORV_DELAY_MS=<n>         wait n ms before answering each file
//   SORV_NO_ANSWER=<text>     give no answer for paths containing text ("*" = every path)
//   SORV_CRASH_ON=<text>      die by SIGSEGV when asked for a path containing text
//   SORV_NAME_PAD=<n>         pad detection names with 'X' to n bytes
//   SORV_LONG_LINE=<n>        put a line of n bytes into every block before its end line
//   SORV_CRLF=1               end lines with "\r\n"
//   SORV_SPLIT=<n>            write each answer in pieces of n bytes
//   SORV_EXTRA_LINES=1        print unrelated lines (and a stale block of another path) first
#include <clamav.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/proc/self/SelfExecutable.h"

namespace {

struct Switches {
  long delayMs = 0;
  std::string noAnswer;
  std::string crashOn;
  long namePad = 0;
  long longLine = 0;
  bool crlf = false;
  long split = 0;
  bool extraLines = false;
  // Whether any switch that shapes the answers or their timing is set (a crash on a path is not one).
  bool shaping() const { return delayMs || !noAnswer.empty() || namePad || longLine || crlf || split || extraLines; }
};

long envLong(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtol(v, nullptr, 10) : 0;
}

std::string envString(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Switches readSwitches() {
  Switches s;
  s.delayMs = envLong("SORV_DELAY_MS");
  s.noAnswer = envString("SORV_NO_ANSWER");
  s.crashOn = envString("SORV_CRASH_ON");
  s.namePad = envLong("SORV_NAME_PAD");
  s.longLine = envLong("SORV_LONG_LINE");
  s.crlf = envLong("SORV_CRLF") != 0;
  s.split = envLong("SORV_SPLIT");
  s.extraLines = envLong("SORV_EXTRA_LINES") != 0;
  return s;
}

bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool emit(const Switches& sw, const std::string& text) {
  if (sw.split <= 0) return writeAll(text.data(), text.size());
  for (size_t off = 0; off < text.size(); off += size_t(sw.split)) {
    size_t n = std::min(text.size() - off, size_t(sw.split));
    if (!writeAll(text.data() + off, n)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A stable 32-bit id for a signature name (FNV-1a).
uint32_t virusId(const char* name) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h ^= *p;
    h *= 16777619u;
  }
  return h;
}

// The signature's own name, without the suffix the library appends for unsigned databases.
std::string signatureName(const char* virname) {
  static constexpr std::string_view kSuffix = ".UNOFFICIAL";
  std::string_view name(virname);
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return std::string(name);
}

// The largest file size asked of the library (it may take less: see judgedBound()).
constexpr long long kMaxAskedSize = 2147483647;
constexpr long long kMaxScanTimeMs = 25000;

// The library's names for a file it passed over for its size or its scan time.
bool isUnjudgedLimit(std::string_view name) {
  for (std::string_view limit : {"Heuristics.Limits.Exceeded.MaxFileSize", "Heuristics.Limits.Exceeded.MaxScanSize",
                                 "Heuristics.Limits.Exceeded.MaxScanTime"})
    if (name == limit) return true;
  return false;
}

// The largest file the engine judges: the least of the size limits the library holds to once set,
// or -1 when one of them cannot be read back.
long long judgedBound(const cl_engine* engine) {
  long long bound = -1;
  for (cl_engine_field field : {CL_ENGINE_MAX_FILESIZE, CL_ENGINE_MAX_SCANSIZE}) {
    int err = CL_SUCCESS;
    long long value = cl_engine_get_num(engine, field, &err);
    if (err != CL_SUCCESS || value <= 0) return -1;
    bound = bound < 0 ? value : std::min(bound, value);
  }
  return bound;
}

// What the library reported as an error while it judged the current file (empty: nothing).
bool gJudging = false;
std::string gLibraryError;

void onLibraryMessage(enum cl_msg severity, const char* full, const char* message, void* /*context*/) {
  // Said on standard error as the library says it without a handler of ours.
  if (severity >= CL_MSG_WARN && full) std::fputs(full, stderr);
  if (!gJudging || severity != CL_MSG_ERROR || !gLibraryError.empty() || !message) return;
  gLibraryError = message;
  while (!gLibraryError.empty() && (gLibraryError.back() == '\n' || gLibraryError.back() == '\r')) gLibraryError.pop_back();
  if (gLibraryError.empty()) gLibraryError = "error";
}

// Results of the library that say it had no room for its own work, not that the file was bad.
bool isWorkFailure(cl_error_t verdict) {
  return verdict == CL_ETMPFILE || verdict == CL_ETMPDIR || verdict == CL_ECREAT;
}

constexpr size_t kMaxHeldAnswers = 8;
constexpr int64_t kMaxHoldTimeNs = 20'000'000;
constexpr off_t kMaxHeldFileSize = off_t(1) << 20;

int64_t monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Requests from standard input, read into a buffer of our own, so that we know whether another
// one is already waiting.
class Requests {
 public:
  // The next line without its line end (empty lines skipped), or false at end of input.
  // beforeWait() runs before a read that may have to wait.
  template <class BeforeWait>
  bool next(std::string& line, BeforeWait&& beforeWait) {
    for (;;) {
      if (takeLine(line)) {
        if (line.empty()) continue;
        return true;
      }
      if (eof_) {
        // A last line without its end still counts, as with getline.
        line.assign(buf_.data() + begin_, end_ - begin_);
        begin_ = end_;
        trimLineEnd(line);
        return !line.empty();
      }
      if (!readyNow()) beforeWait();
      fill();
    }
  }
  // Whether another request (or the end of input) can be had without waiting.
  bool waiting() {
    if (std::memchr(buf_.data() + begin_, '\n', end_ - begin_)) return true;
    return eof_ || readyNow();
  }

 private:
  static void trimLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  bool takeLine(std::string& line) {
    const char* start = buf_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (!nl) return false;
    size_t len = size_t(static_cast<const char*>(nl) - start);
    line.assign(start, len);
    begin_ += len + 1;
    trimLineEnd(line);
    return true;
  }
  static bool readyNow() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void fill() {
    // The unfinished line moves to the front; a line longer than the buffer doubles it.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, buf_.data() + end_, buf_.size() - end_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) eof_ = true;
    else end_ += size_t(n);
  }
  std::vector<char> buf_ = std::vector<char>(65536);
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// Answers written but not yet sent; a crash sends them before the process ends.
std::string gHeld;
volatile sig_atomic_t gHeldStable = 0;  // set while the engine judges a file: gHeld is not touched

void onFatalSignal(int sig) {
  if (gHeldStable && !gHeld.empty()) {
    const char* p = gHeld.data();
    size_t n = gHeld.size();
    while (n > 0) {
      ssize_t w = ::write(STDOUT_FILENO, p, n);
      if (w <= 0) break;
      p += w;
      n -= size_t(w);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string engineFolder() {
  if (const char* dir = std::getenv("SORV_DB_DIR"); dir && *dir) return dir;
  auto self = platform::proc::selfExecutable();
  if (!self) return ".";
  const std::string& exe = *self;
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "/stdin") != 0) {
    std::fprintf(stderr, "usage: %s /stdin\n", argv[0]);
    return 64;
  }
  Switches sw = readSwitches();

  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) {
    std::fprintf(stderr, "Sorv: engine library failed to initialise\n");
    return 70;
  }
  cl_set_clcb_msg(onLibraryMessage);
  cl_engine* engine = cl_engine_new();
  if (!engine) return 70;
  std::string dbDir = engineFolder();
  unsigned int sigs = 0;
  cl_error_t rc = cl_load(dbDir.c_str(), engine, &sigs, CL_DB_STDOPT);
  if (rc != CL_SUCCESS) {
    std::fprintf(stderr, "Sorv: no signatures loaded from %s: %s\n", dbDir.c_str(), cl_strerror(rc));
    cl_engine_free(engine);
    return 66;
  }
  for (auto [field, value] : {std::pair{CL_ENGINE_MAX_FILESIZE, kMaxAskedSize}, std::pair{CL_ENGINE_MAX_SCANSIZE, kMaxAskedSize},
                              std::pair{CL_ENGINE_MAX_SCANTIME, kMaxScanTimeMs}}) {
    if ((rc = cl_engine_set_num(engine, field, value)) != CL_SUCCESS) {
      std::fprintf(stderr, "Sorv: engine limit not set: %s\n", cl_strerror(rc));
      cl_engine_free(engine);
      return 70;
    }
  }
  const long long maxJudgedSize = judgedBound(engine);
  if (maxJudgedSize < 0) {
    std::fprintf(stderr, "Sorv: the engine's size limits cannot be read back\n");
    cl_engine_free(engine);
    return 70;
  }
  if ((rc = cl_engine_compile(engine)) != CL_SUCCESS) {
    std::fprintf(stderr, "Sorv: signatures failed to compile: %s\n", cl_strerror(rc));
    cl_engine_free(engine);
    return 65;
  }

  cl_scan_options options{};
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  // Limits that are reached are reported (as a detection named after the limit), not passed over.
  options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  options.parse = ~0u;

  const char* eol = sw.crlf ? "\r\n" : "\n";
  const bool mayHold = !sw.shaping();
  if (mayHold) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      struct sigaction sa {};
      sa.sa_handler = onFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  Requests requests;
  size_t heldCount = 0;
  int64_t heldSince = 0;
  bool broken = false;
  auto sendHeld = [&] {
    if (gHeld.empty()) return;
    if (!writeAll(gHeld.data(), gHeld.size())) broken = true;
    gHeld.clear();
    heldCount = 0;
  };
  std::string path;
  while (!broken && requests.next(path, sendHeld)) {

    if (!sw.crashOn.empty() && path.find(sw.crashOn) != std::string::npos) {
      // As a crash inside the engine library would.
      if (!mayHold) std::signal(SIGSEGV, SIG_DFL);
      gHeldStable = 1;
      ::raise(SIGSEGV);
    }
    if (!sw.noAnswer.empty() && (sw.noAnswer == "*" || path.find(sw.noAnswer) != std::string::npos)) continue;
    if (sw.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delayMs));

    const char* virname = nullptr;
    unsigned long scanned = 0;
    // Opened here (as the library would open it) to see its size: a larger file may take a while,
    // so what is held goes out before it.
    cl_error_t verdict;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    const bool statusRead = fd >= 0 && ::fstat(fd, &st) == 0;
    if (heldCount > 0 && (!statusRead || !S_ISREG(st.st_mode) || st.st_size > kMaxHeldFileSize ||
                          monotonicNs() - heldSince > kMaxHoldTimeNs))
      sendHeld();
    // The library passes a file beyond what it can scan over without a word, as if clean.
    bool tooLarge = statusRead && st.st_size > maxJudgedSize;
    if (fd < 0) {
      verdict = CL_EOPEN;
    } else if (tooLarge) {
      ::close(fd);
      verdict = CL_CLEAN;
    } else {
      gHeldStable = 1;
      gLibraryError.clear();
      gJudging = true;
      verdict = cl_scandesc(fd, path.c_str(), &virname, &scanned, engine, &options);
      gJudging = false;
      gHeldStable = 0;
      // A file that grew beyond the bound while it was looked at was passed over in the same way.
      struct stat after {};
      if (verdict == CL_CLEAN && (::fstat(fd, &after) != 0 || after.st_size > maxJudgedSize)) tooLarge = true;
      ::close(fd);
    }

    std::string& out = gHeld;
    if (sw.extraLines) {
      out += std::string("Sorv engine ") + cl_retver() + eol;
      out += std::string("/stale/other/file") + eol + "virus name: Stale.Block" + eol + "====================" + eol;
    }
    out += path + eol;
    if (verdict != CL_VIRUS && (isWorkFailure(verdict) || (verdict == CL_CLEAN && !gLibraryError.empty()))) {
      out += std::string("engine error: ") + (gLibraryError.empty() ? cl_strerror(verdict) : gLibraryError.c_str()) + eol;
    } else if (tooLarge) {
      out += std::string("scan error: not judged (Heuristics.Limits.Exceeded.MaxFileSize)") + eol;
    } else if (verdict == CL_VIRUS && virname && isUnjudgedLimit(signatureName(virname))) {
      out += std::string("scan error: not judged (") + signatureName(virname) + ")" + eol;
    } else if (verdict == CL_VIRUS && virname && signatureName(virname).starts_with("Heuristics.Limits.Exceeded.")) {
      // Archive limits (files, depth): what was looked at was clean, as without the report.
    } else if (verdict == CL_VIRUS && virname) {
      std::string name = signatureName(virname);
      char id[16];
      std::snprintf(id, sizeof id, "%08x", virusId(name.c_str()));
      if (sw.namePad > 0 && long(name.size()) < sw.namePad) name.append(size_t(sw.namePad) - name.size(), 'X');
      out += std::string("virus id: ") + id + eol;
      out += "virus name: " + name + eol;
    } else if (verdict != CL_CLEAN && verdict != CL_VIRUS) {
      out += std::string("scan error: ") + cl_strerror(verdict) + eol;
    }
    if (sw.longLine > 0) out += std::string(size_t(sw.longLine), 'L') + eol;
    out += std::string("====================") + eol;
    if (heldCount++ == 0) heldSince = monotonicNs();
    if (!mayHold) {
      if (!emit(sw, out)) break;
      gHeld.clear();
      heldCount = 0;
    } else if (heldCount >= kMaxHeldAnswers || !requests.waiting()) {
      sendHeld();
    }
  }
  sendHeld();
  cl_engine_free(engine);
  return 0;
}
