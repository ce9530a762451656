/*
 * Turns small facts of the process into texts and numbers: digests as hexadecimal, clock readings
 * as stamps and local times, /proc entries as debugger and parent answers. System files are read
 * through FNCSystemFacts and the current time comes from the platform clock. Two things outlive a
 * call: the user defaults handle, which componentInfos also reads through standardUserDefaults,
 * and the cached debugger answer.
 */
#include "crashreport/env/FNCHelper.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCSystemFacts.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"

namespace fennic {

namespace {

// Owns the digest context for one fileSHA1 call, so every return path frees it. The pointer is
// null when allocation failed, which callers must test before use; freeing null is harmless.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Guards gDefaults, both its lazy creation and its replacement.
std::mutex gDefaultsMutex;
std::shared_ptr<platform::defaults::UserDefaults> gDefaults;

}  // namespace

std::string FNCHelper::hexString(const uint8_t* bytes, size_t length, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // High nibble first: the byte 0xAF gives index 10, then index 15, so "af" in lower case.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The qualified name is needed: an unqualified call would find this member first and recurse
// forever.
std::string FNCHelper::generateUUID() { return fennic::generateUUID(); }

int64_t FNCHelper::currentTimeStamp() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(platform::clock::wallNow().time_since_epoch()).count();
}

int64_t FNCHelper::fixedTimestamp(int64_t timestamp, FNCDataManager* store) {
  if (!store) store = &FNCDataManager::sharedManager();
  platform::Value delta = store->fetchValueForKey(std::string(FNCTimeDeltaKey));
  // The stored offset is signed, so 1000 with an offset of -250 gives 750. A missing or
  // non-numeric offset leaves the time unchanged.
  if (delta.isNumber()) return timestamp + delta.int64Value();
  return timestamp;
}

bool FNCHelper::isEmptyString(const platform::Value& value) {
  const std::string* s = value.asString();
  return !s || s->empty();
}

std::string FNCHelper::SHA1(std::string_view text) {
  // Empty text gives "" rather than the digest of zero bytes. fileSHA1 differs here: an empty file
  // still yields 40 digits.
  if (text.empty()) return std::string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!EVP_Digest(text.data(), text.size(), md, &length, EVP_sha1(), nullptr)) return std::string();
  return hexString(md, length, false);
}

// Hashes the file in 256-byte pieces, so memory use does not grow with its size. A failed read
// gives nothing rather than the digest of the part read so far.
std::optional<std::string> FNCHelper::fileSHA1(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DigestContext d;
  bool ok = d.ctx && EVP_DigestInit_ex(d.ctx, EVP_sha1(), nullptr);
  unsigned char piece[256];
  while (ok) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    // A signal that interrupts the read is not an error; the same piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes means end of file and keeps the result valid; a negative count discards it.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(d.ctx, piece, size_t(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!ok || !EVP_DigestFinal_ex(d.ctx, md, &length)) return std::nullopt;
  return hexString(md, length, false);
}

bool FNCHelper::isTheAppStoreEnvironment() {
  const std::string& bundle = FNCBundle::currentBundle().bundlePath();
  // Outside a bundle there is no resource to look for, and the answer is true.
  if (bundle.empty()) return true;
  return !platform::fs::exists(bundle + "/Contents/Resources/embedded.mobileprovision");
}

std::string FNCHelper::componentInfos() {
  auto infos = standardUserDefaults()->dictionary(FNCSDKInfosKey);
  if (!infos || infos->empty()) return std::string();
  std::string out;
  // Each entry ends with a blank, so a non-empty result has a trailing one.
  for (const auto& [key, value] : *infos) out += "[" + key.description() + "," + value.description() + "] ";
  return out;
}

// Walks the text line by line and decides at the first TracerPid line: "TracerPid:\t1234" gives
// true, "TracerPid:\t0" gives false.
bool FNCHelper::statusShowsTracer(std::string_view status) {
  constexpr std::string_view kField = "TracerPid:";
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with(kField)) {
      line.remove_prefix(kField.size());
      while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
      return !line.empty() && line != "0" && line[0] >= '0' && line[0] <= '9';
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

bool FNCHelper::isDebuggerAttached() {
  // The first call fixes the answer for the life of the process, so a debugger attached or
  // detached later goes unnoticed. An unreadable status file counts as not attached.
  static const bool attached = [] {
    auto status = FNCSystemFacts::system()->readSystemFile("/proc/self/status");
    return status && statusShowsTracer(*status);
  }();
  return attached;
}

std::string FNCHelper::getParentProcessName() {
  auto facts = FNCSystemFacts::system();
  // The kernel ends comm with a newline, stripped below, and cuts the name to 15 characters.
  auto comm = facts->readSystemFile("/proc/" + std::to_string(facts->parentProcessId()) + "/comm");
  if (!comm) return std::string();
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

pid_t FNCHelper::getParentProcessId() { return FNCSystemFacts::system()->parentProcessId(); }
pid_t FNCHelper::getProcessId() { return ::getpid(); }

std::string FNCHelper::formatFullTimeMs(const std::tm& t, long microseconds, long secondsEastOfUTC) {
  // Minutes west of UTC, as the platform's time-of-day call gives them.
  const long west = -secondsEastOfUTC / 60;
  // Hours and minutes are packed into one decimal number. For 19800 seconds east, west is -330,
  // which gives -(-500 - 30) = 530, printed as +0530; for -18000 it is 300 and prints -0500.
  const long zone = -(west / 60 * 100 + west % 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%03d %+05d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, int(microseconds / 1000), int(zone));
  return buf;
}

std::string FNCHelper::getFullTimeMsStr() {
  using namespace std::chrono;
  const auto since = platform::clock::wallNow().time_since_epoch();
  const auto us = duration_cast<microseconds>(since).count();
  time_t seconds = time_t(us / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The offset is the one localtime_r found for this very moment, so daylight saving time is
  // included.
  return formatFullTimeMs(local, long(us % 1000000), local.tm_gmtoff);
}

std::string FNCHelper::getFullTimeStrBy(double secondsSince1970) {
  time_t seconds = time_t(secondsSince1970);
  std::tm t{};
  localtime_r(&seconds, &t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

std::string FNCHelper::getBuildType() { return "unknown"; }

std::shared_ptr<platform::defaults::UserDefaults> FNCHelper::standardUserDefaults() {
  std::lock_guard g(gDefaultsMutex);
  if (!gDefaults) {
    std::string id = FNCBundle::currentBundle().bundleIdentifier();
    // An identifier that is empty, a dot name or contains a slash cannot serve as a single path
    // component. The process name is tried next under the same test, then the fixed name.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) id = FNCBundle::currentBundle().processName();
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) id = "fennic";
    gDefaults = platform::defaults::UserDefaults::standard(id);
  }
  return gDefaults;
}

void FNCHelper::setStandardUserDefaults(std::shared_ptr<platform::defaults::UserDefaults> defaults) {
  std::lock_guard g(gDefaultsMutex);
  // Passing null drops the handle, and the next standardUserDefaults call creates the standard one
  // again. Callers holding the earlier pointer keep using that object.
  gDefaults = std::move(defaults);
}

}  // namespace fennic
