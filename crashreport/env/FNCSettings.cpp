/*
 * Loads the settings on first use, checks each entry and keeps one process-wide copy under a
 * mutex. The path runs from current() through loadFromDisk to fromDictionary, which starts from
 * the defaults and replaces an entry when its value passes the check. The URL methods simply join
 * strings, so they depend on isValidHost having kept slashes, user parts and blanks out of the
 * host.
 */
#include "crashreport/env/FNCSettings.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "platform/plist/Plist.h"

namespace fennic {

namespace {

std::mutex gMutex;
std::optional<FNCSettings> gCurrentSettings;

bool validPort(std::string_view p) {
  // Five digits at most keep strtol far from overflow. The digit test below also refuses the signs
  // and leading blanks that strtol would accept.
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long v = std::strtol(std::string(p).c_str(), nullptr, 10);
  // "0" and "65536" are refused, "65535" passes.
  return v > 0 && v <= 65535;
}

FNCSettings loadFromDisk() {
  std::string path;
  // A non-empty variable takes precedence over the bundle. If its file cannot be read, the
  // defaults apply; the bundle's file is not tried instead.
  if (const char* env = std::getenv(std::string(FNCSettingsEnvironmentVariable).c_str()); env && *env) {
    path = env;
  } else {
    const std::string& bundle = FNCBundle::currentBundle().bundlePath();
    if (bundle.empty()) return FNCSettings();
    path = bundle + "/Contents/Resources/" + std::string(FNCSettingsFileName);
  }
  auto v = platform::plist::readFile(path);
  if (!v.ok()) {
    FNC_LOG_DEBUG("[Fennic][Debug] no settings at %@: defaults used", path);
    return FNCSettings();
  }
  const platform::Dictionary* d = v->asDictionary();
  if (!d) {
    FNC_LOG_ALWAYS("[Fennic][Error] settings file %@ is not a dictionary: defaults used", path);
    return FNCSettings();
  }
  return FNCSettings::fromDictionary(*d);
}

}  // namespace

std::string FNCSettings::tlsRequestUrl() const { return "https://" + reportHost + std::string(FNCReportPath); }
std::string FNCSettings::httpRequestUrl() const { return "http://" + reportHost + std::string(FNCReportPath); }

std::string FNCSettings::reachabilityHostName() const {
  if (!reachabilityHost.empty()) return reachabilityHost;
  std::string_view h = reportHost;
  if (h.starts_with('[')) {
    // For "[::1]:443" the bracket closes at 4, and the three characters from 1 give "::1".
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // "example.org:8443" gives "example.org"; without a colon the whole text is taken.
  return std::string(h.substr(0, h.find(':')));
}

bool FNCSettings::isValidHost(std::string_view host) {
  if (host.empty() || host.size() > 260) return false;
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // The shortest accepted form is "[::]", whose bracket closes at 3.
    if (close == std::string_view::npos || close < 3) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (!validPort(port)) return false;
    }
    // This checks the characters, not the structure of the address.
    for (char c : name)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
  }
  // An IPv6 address without brackets fails here, because what follows its first colon is not a
  // port.
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!validPort(host.substr(colon + 1))) return false;
  }
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

FNCSettings FNCSettings::fromDictionary(const platform::Dictionary& values) {
  FNCSettings s;
  // Copies one entry into its field. A missing entry leaves the default silently; a wrong type, an
  // empty text or a refused value leaves it with an error line that names the key but not the
  // value.
  auto text = [&](std::string_view key, std::string& into, bool (*valid)(std::string_view)) {
    const platform::Value& v = values[key];
    if (v.isNull()) return;
    const std::string* t = v.asString();
    if (!t || t->empty() || (valid && !valid(*t))) {
      FNC_LOG_ALWAYS("[Fennic][Error] setting %@ ignored: not a valid value", std::string(key));
      return;
    }
    into = *t;
  };
  text("reportHost", s.reportHost, &FNCSettings::isValidHost);
  text("reachabilityHost", s.reachabilityHost, &FNCSettings::isValidHost);
  text("encKey", s.encKey, nullptr);
  text("strategyKey", s.strategyKey, nullptr);
  text("caFile", s.caFile, [](std::string_view path) { return path.starts_with('/'); });
  return s;
}

// Returns a copy, so a later install() does not change settings a caller already holds.
FNCSettings FNCSettings::current() {
  {
    std::lock_guard g(gMutex);
    if (gCurrentSettings) return *gCurrentSettings;
  }
  FNCSettings loaded = loadFromDisk();  // outside the lock: the bundle may log
  std::lock_guard g(gMutex);
  // Several threads may load at once, or install() may run meanwhile; whatever was stored first
  // stays and this load is dropped.
  if (!gCurrentSettings) gCurrentSettings = std::move(loaded);
  return *gCurrentSettings;
}

void FNCSettings::install(std::optional<FNCSettings> settings) {
  std::lock_guard g(gMutex);
  // With nothing given, the next current() reads the disk again.
  gCurrentSettings = std::move(settings);
}

}  // namespace fennic
