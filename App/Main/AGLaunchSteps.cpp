/*
 * Works out the paths, the launch word and the enrolment code for start-up, keeping no state
 * between calls. AGReadEnrolmentCode loads a whole file of bounded size, checks its encoding and
 * passes the text to AGEnrolmentCodeFromText, which cuts it into lines and has lastOnLine search
 * each one until a name matches. The log folder's path is built from the caches folder's, so a
 * change to the latter moves both.
 */
#include "App/Main/AGLaunchSteps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/Client/AGAppRunningParams.h"
#include "platform/fs/Fd.h"
#include "platform/root/Root.h"

std::string AGMonitorBundlePath() { return platform::root::path(kAGMonitorBundlePath); }
std::string AGEnrolmentFilePath(const std::string& home) { return platform::root::inHome(home, "Library/Application Support/Aegiron/code.txt"); }
std::string AGCachesFolder(const std::string& home) { return platform::root::inHome(home, "Library/Caches/com.veltrano.Aegiron"); }
std::string AGLogCollectionFolder(const std::string& home) { return AGCachesFolder(home) + "/LogInfoTemp"; }

std::optional<std::string> AGStartParamFromArguments(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  // The comparison is exact, case included, and an unknown word gives none just as a wrong
  // argument count does.
  for (const char* word : {kAGMainAppRuningFastScan, kAGMainAppRuningFullScan, kAGMainAppRuningOpenWebWindow})
    if (argv[1] == word) return std::string(word);
  return std::nullopt;
}

namespace {

bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool equalsIgnoringCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
  return true;
}

// The code of the last name on one line, or none. A name needs at least one character before its
// "_" (the ".+" of the pattern).
std::optional<std::string> lastOnLine(std::string_view line) {
  constexpr size_t kTail = 1 + 8 + 2 + 1 + 3;  // "_" code "XX" "." "pkg"
  if (line.size() < kTail + 1) return std::nullopt;
  // Scanning from the right makes the first hit the last name on the line. p is the position of
  // the "_" and stops at 1 so that one character stays before it: "a_12345678XX.pkg" has 16
  // characters and kTail is 15, so only p = 1 is tried and the code is "12345678".
  for (size_t p = line.size() - kTail; p >= 1; --p) {
    std::string_view name = line.substr(p, kTail);
    bool ok = name[0] == '_' && equalsIgnoringCase(name.substr(9, 2), "xx") && name[11] == '.' &&
              equalsIgnoringCase(name.substr(12, 3), "pkg");
    for (size_t i = 1; ok && i <= 8; ++i) ok = isWord(name[i]);
    if (ok) return std::string(name.substr(1, 8));
    if (p == 1) break;
  }
  return std::nullopt;
}

bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) n = 2;
    else if (c >= 0xF0 && c <= 0xF4) n = 3;
    else return false;
    // i is below the size here, so the subtraction cannot wrap; a sequence cut short by the end of
    // the text fails.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> AGEnrolmentCodeFromText(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    // Either character ends a line, so "\r\n" leaves an empty line in between, which is too short
    // to match and does no harm.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (auto code = lastOnLine(text.substr(start, end - start))) return code;
    start = end + 1;
  }
  return std::nullopt;
}

AGEnrolmentRead AGReadEnrolmentCode(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat below then
  // turns away whatever is not a regular file.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {errno == ENOENT ? AGEnrolmentRead::NoFile : AGEnrolmentRead::Unreadable, {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {AGEnrolmentRead::Unreadable, {}};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {AGEnrolmentRead::Unreadable, {}};
    if (n == 0) break;
    text.append(buf, size_t(n));
    // Checked after each chunk, so the text exceeds the limit by at most one buffer before the
    // read stops; a file of exactly 65536 bytes still passes.
    if (text.size() > kAGEnrolmentFileLimit) return {AGEnrolmentRead::Unreadable, {}};
  }
  if (!isUtf8(text)) return {AGEnrolmentRead::Unreadable, {}};
  auto code = AGEnrolmentCodeFromText(text);
  if (!code) return {AGEnrolmentRead::NoCode, {}};
  return {AGEnrolmentRead::Found, *code};
}
