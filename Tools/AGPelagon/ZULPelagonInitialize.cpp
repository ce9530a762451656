/*
 * Turns the channel settings file into a filled configuration. Initialisation first reads and
 * checks the whole file into a local Settings value and touches the configuration only once that
 * has succeeded, so a refusal leaves it unchanged. It then records the configuration pointer, the
 * valid endpoint pairs and the chosen environment in one mutex-guarded record. The environment
 * queries and the later switch work from that record and do not read the file again. Until an
 * initialisation has succeeded the record is empty: the queries report nothing and a switch fails.
 */
#include "Tools/AGPelagon/ZULPelagonInitialize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "Tools/AGPelagon/ZULPelagonCenterAGHelper.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/SM/ZULSM2.h"
#include "channel/Standard/ZULPelagonStandardComponents.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"
#include "platform/proc/ProcFs.h"
#include "platform/root/Root.h"
#include "platform/workspace/Workspace.h"

namespace {

constexpr const char* kSettingsFile = "channel.plist";
constexpr const char* kDefaultBundle = "/Applications/Aegiron.app";
constexpr const char* kBundleIdentifier = "com.veltrano.Aegiron";

platform::Error failure(ZULPelagonConfigurationError code, std::string text) {
  return platform::Error::withDescription(std::string(kZULPelagonConfigurationErrorDomain), code, std::move(text));
}

// Finds the running executable by its process id and takes the bundle around it. When either step
// yields nothing, as for a program outside a bundle, the fixed path is mapped through
// platform::root::path instead.
std::string defaultBundlePath() {
  if (auto exe = platform::proc::ProcFs().path(getpid()))
    if (auto bundle = platform::workspace::Bundle::bundlePathOfExecutable(*exe)) return *bundle;
  return platform::root::path(kDefaultBundle);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// scheme://host[:port]/ with nothing after the root path; https, or http when allowed.
bool isEndpoint(const std::string& url, bool allowPlain) {
  std::string_view rest(url);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (allowPlain && rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  // The first slash after the scheme has to be the last character, which refuses both a missing
  // root path and anything behind it. In "h.example/x" the slash is at 9 and the size is 11, so 9
  // + 1 differs and the URL is refused.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 != rest.size()) return false;
  std::string_view authority = rest.substr(0, slash);
  std::string_view host = authority, port;
  // A bracketed host is an IPv6 literal, whose own colons would otherwise be taken for the port
  // separator. For "[::1]:9443" close is 4, the host is "[::1]" and the port "9443"; "[]" gives
  // close 1 and is refused.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : authority.substr(1, close - 1))
      if (!isHex(c) && c != ':' && c != '.') return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // An empty port view means "no port" further down, so a colon with nothing after it has to be
    // refused here.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
        return false;
  }
  if (!port.empty()) {
    // Five digits hold value to 99999 at most, so the sum cannot overflow before the range check;
    // 70000 passes this test and fails that one.
    if (port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  return true;
}

struct Endpoints {
  std::string url, urlIPv4;
};

// Filled by readSettings. On success endpoints has an entry for environment, which
// ZULPelagonInitialize relies on when it calls at().
struct Settings {
  std::string lc, productKey, sm2Key;
  std::optional<std::string> caFile;
  bool release = true;
  bool requiresProtectedTraffic = true;
  ZULPelagonEnvironment environment = ZULPelagonEnvironment::Online;
  // The endpoint pair of every environment the file names (validated).
  std::map<ZULPelagonEnvironment, Endpoints> endpoints;
};

// The settings file's key prefix of each environment's pair ("<prefix>HTTPURL", "<prefix>HTTPURL_IPv4").
const char* keyPrefix(ZULPelagonEnvironment env) {
  switch (env) {
    case ZULPelagonEnvironment::Online: return "release";
    case ZULPelagonEnvironment::Test: return "test";
    case ZULPelagonEnvironment::Dev: return "dev";
    case ZULPelagonEnvironment::PreRelease: return "preRelease";
  }
  return "release";
}

// Walked both to read the optional pairs and to resolve a name, so a new enumerator belongs here
// as well as in the two switches.
constexpr ZULPelagonEnvironment kEnvironments[] = {ZULPelagonEnvironment::Online, ZULPelagonEnvironment::Test,
                                                   ZULPelagonEnvironment::Dev, ZULPelagonEnvironment::PreRelease};

// What the last initialisation found, for switching environments later.
struct Installed {
  // Guards the three fields below.
  std::mutex mu;
  // Not owned. A switch writes through this pointer, so the configuration has to stay alive for as
  // long as a switch may be called.
  ZULPelagonCenterConfiguration* configuration = nullptr;
  std::map<ZULPelagonEnvironment, Endpoints> endpoints;
  std::optional<ZULPelagonEnvironment> current;
};

Installed& installed() {
  // Allocated once and not deleted, so the record stays usable while other static objects are
  // destroyed at exit.
  static Installed* i = new Installed();
  return *i;
}

// Returns the first refusal, checking the required texts, the SM2 key, the endpoint pairs and the
// CA file in that order. A relative CAFile is resolved against resources. The environment in asked
// is a wish: when it has no valid pair, the call still succeeds with another one.
platform::Result<Settings> readSettings(const std::string& path, const std::string& resources,
                                        std::optional<ZULPelagonEnvironment> asked) {
  auto file = platform::plist::readFile(path);
  if (!file) return failure(kZULPelagonConfigurationUnreadable, "the channel settings file " + path + " cannot be read");
  const platform::Dictionary* dict = file->asDictionary();
  if (!dict)
    return failure(kZULPelagonConfigurationUnreadable, "the channel settings file " + path + " holds no dictionary");

  // Holds the first missing text only. The text helper returns an empty string on failure, so the
  // three reads below need no check of their own and the error is tested once after them.
  std::optional<platform::Error> error;
  auto text = [&](const char* key) -> std::string {
    const platform::Value* v = dict->find(std::string_view(key));
    if (!v || !v->isString() || v->asString()->empty()) {
      if (!error)
        error = failure(kZULPelagonConfigurationMissingValue, std::string("the channel setting ") + key + " is missing or empty");
      return {};
    }
    return *v->asString();
  };
  auto flag = [&](const char* key, bool fallback) {
    const platform::Value* v = dict->find(std::string_view(key));
    // A missing value and one that is not a number both give the fallback.
    return v && v->isNumber() ? v->boolValue() : fallback;
  };

  Settings s;
  s.release = flag("isReleaseEnv", true);
  s.requiresProtectedTraffic = flag("requiresProtectedTraffic", true);
  s.lc = text("LCString");
  s.productKey = text("productKey");
  s.sm2Key = text("SM2PublicKey");
  if (error) return *error;

  // The server's public key: exactly 128 hexadecimal digits forming a point of the curve.
  std::vector<uint8_t> key;
  bool hex = s.sm2Key.size() == 128;
  // Two digits make one byte, so 128 digits give 64. The length test keeps i + 1 in range, and
  // both digits are checked before std::stoi, which throws on text such as "zz".
  for (size_t i = 0; hex && i < s.sm2Key.size(); i += 2) {
    hex = isHex(s.sm2Key[i]) && isHex(s.sm2Key[i + 1]);
    if (hex) key.push_back(uint8_t(std::stoi(s.sm2Key.substr(i, 2), nullptr, 16)));
  }
  // This return has to precede the curve check: only past it does key hold 64 bytes, X from 0 and
  // Y from 32.
  if (!hex) return failure(kZULPelagonConfigurationBadSM2Key, "the channel setting SM2PublicKey is not 128 hexadecimal digits");
  if (ZulSm2PublicKeyIsValid(key.data(), key.data() + 32) != 1)
    return failure(kZULPelagonConfigurationBadSM2Key, "the channel setting SM2PublicKey is not a point of the SM2 curve");

  // Every environment's endpoint pair the file names, each checked; the one the release switch
  // picks must be there and valid, the others are offered only when they are.
  auto pairOf = [&](ZULPelagonEnvironment env) -> platform::Result<Endpoints> {
    std::string p = keyPrefix(env);
    Endpoints e;
    // For Dev the keys are "devHTTPURL" and "devHTTPURL_IPv4", each coupled with the field of e it
    // fills. The first one missing or malformed fails the whole pair.
    for (auto [name, out] : {std::pair{p + "HTTPURL", &e.url}, std::pair{p + "HTTPURL_IPv4", &e.urlIPv4}}) {
      const platform::Value* v = dict->find(std::string_view(name));
      if (!v || !v->isString() || v->asString()->empty())
        return failure(kZULPelagonConfigurationMissingValue, "the channel setting " + name + " is missing or empty");
      *out = *v->asString();
      // Plain http passes only when the file turns requiresProtectedTraffic off, so that flag has
      // to be read before any pair.
      if (!isEndpoint(*out, !s.requiresProtectedTraffic))
        return failure(kZULPelagonConfigurationBadURL,
                       "the channel endpoint " + *out +
                           (s.requiresProtectedTraffic ? " is not an https URL with the root path"
                                                       : " is not an http(s) URL with the root path"));
    }
    return e;
  };
  // The switch chooses between Online and Test only; Dev and PreRelease are reached through asked
  // or a later switch.
  ZULPelagonEnvironment byFlag = s.release ? ZULPelagonEnvironment::Online : ZULPelagonEnvironment::Test;
  auto chosen = pairOf(byFlag);
  if (!chosen) return chosen.error();
  s.endpoints[byFlag] = chosen.value();
  for (ZULPelagonEnvironment env : kEnvironments) {
    if (env == byFlag) continue;
    std::string p = keyPrefix(env);
    // With neither key present the environment counts as not configured and is skipped silently.
    // With just one of them, pairOf fails and the reason is logged.
    if (!dict->find(std::string_view(p + "HTTPURL")) && !dict->find(std::string_view(p + "HTTPURL_IPv4"))) continue;
    auto pair = pairOf(env);
    if (!pair) {
      AG_LOG("%@ (the %@ environment is not offered)", pair.error().localizedDescription(), ZULPelagonEnvironmentName(env));
      continue;
    }
    s.endpoints[env] = pair.value();
  }
  // The environment asked for when it is offered, else the release switch's.
  s.environment = byFlag;
  if (asked && s.endpoints.count(*asked)) s.environment = *asked;
  else if (asked)
    AG_LOG("the channel has no %@ endpoints; the %@ ones are used", ZULPelagonEnvironmentName(*asked),
           ZULPelagonEnvironmentName(byFlag));

  if (const platform::Value* ca = dict->find(std::string_view("CAFile"))) {
    if (!ca->isString() || ca->asString()->empty())
      return failure(kZULPelagonConfigurationBadCAFile, "the channel setting CAFile is not a path");
    std::string p = *ca->asString();
    // The test above has refused an empty string, so front() is defined. "ca.pem" becomes
    // resources + "/ca.pem".
    if (p.front() != '/') p = resources + "/" + p;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory is
    // refused.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return failure(kZULPelagonConfigurationBadCAFile, "the channel CA file " + p + " is not a readable file");
    s.caFile = p;
  }
  return s;
}

}  // namespace

platform::Status ZULPelagonInitialize(const ZULPelagonInitializeOptions& options) {
  ZULPelagonCenterConfiguration& c =
      options.configuration ? *options.configuration : ZULPelagonCenterConfiguration::masterConfiguration();
  // value_or evaluates its argument in either case, so the executable lookup runs even when the
  // options give a bundle.
  std::string bundle = options.bundlePath.value_or(defaultBundlePath());
  std::string resources = bundle + "/Contents/Resources";
  std::string settingsPath = options.settingsPath.value_or(resources + "/" + kSettingsFile);
  // A settings file named in the options moves the base of a relative CAFile to its own folder:
  // "/tmp/x/channel.plist" gives "/tmp/x", and a bare file name gives ".".
  if (options.settingsPath) {
    size_t slash = settingsPath.rfind('/');
    resources = slash == std::string::npos ? "." : settingsPath.substr(0, slash);
  }

  auto settings = readSettings(settingsPath, resources, options.environment);
  if (!settings) {
    // For a missing text or a bad SM2 key the message names the setting and not its value, so
    // neither the product key nor the public key reaches the log.
    AG_LOG("%@", settings.error().localizedDescription());
    return settings.error();
  }
  const Settings& s = settings.value();

  std::optional<std::string> version, build;
  // A path without a bundle is no error: version and build stay unset, and below the configuration
  // gets back the values it already has.
  if (auto b = platform::workspace::Bundle::atPath(bundle)) {
    const platform::Dictionary& info = b->infoDictionary();
    if (auto v = info["CFBundleShortVersionString"].asString()) version = *v;
    if (auto v = info["CFBundleVersion"].asString()) build = *v;
  }

  const Endpoints& endpoints = s.endpoints.at(s.environment);
  // Follows the environment actually used and not the file's flag: with isReleaseEnv true but Test
  // asked for and offered, ag_isReleaseEnv answers false.
  ZULPelagonCenterAGHelper::setReleaseEnv(s.environment == ZULPelagonEnvironment::Online);
  c.setSubplatform(1101);
  c.setPlatform(11);
  c.setProductID(135);
  c.setBuildVersion(version.value_or(c.buildVersion()));
  c.setBuildNumber(build.value_or(c.buildNumber()));
  c.setChannelID("210927");
  c.setLCString(s.lc);
  c.setAppGroup("Q7XW2LM4PZ.com.veltrano.Aegiron");
  c.setProductKey(s.productKey);
  c.setSM2PublicKey(s.sm2Key);
  c.setHTTPURL(endpoints.url);
  c.setHTTPURL_IPv4(endpoints.urlIPv4);
  c.setCAFilePath(s.caFile);
  c.setRequiresProtectedTraffic(s.requiresProtectedTraffic);
  c.setRequiresVID(false);
  c.setBundleIdentifier(kBundleIdentifier);
  c.setPushSenderRequirement(std::string(kZULPelagonApplicationSenderRequirement));
  // The master centre is made of the channel's own components.
  if (&c == &ZULPelagonCenterConfiguration::masterConfiguration()) ZULPelagonCenter::setMasterComponents(ZULPelagonStandardComponents());
  {
    // All three fields are replaced under one lock, so a concurrent switch or query cannot combine
    // one initialisation's endpoints with another's configuration.
    Installed& i = installed();
    std::lock_guard lock(i.mu);
    i.configuration = &c;
    i.endpoints = s.endpoints;
    i.current = s.environment;
  }
  return platform::Status::success();
}

// These names differ from the settings file's key prefixes: Online is "online" here but "release"
// there, and PreRelease is "prerelease" here but "preRelease" there.
std::string_view ZULPelagonEnvironmentName(ZULPelagonEnvironment environment) {
  switch (environment) {
    case ZULPelagonEnvironment::Online: return "online";
    case ZULPelagonEnvironment::Test: return "test";
    case ZULPelagonEnvironment::Dev: return "dev";
    case ZULPelagonEnvironment::PreRelease: return "prerelease";
  }
  return "online";
}

std::optional<ZULPelagonEnvironment> ZULPelagonEnvironmentNamed(std::string_view name) {
  // The comparison is exact and case-sensitive, so "Dev" gives nullopt.
  for (ZULPelagonEnvironment env : kEnvironments)
    if (ZULPelagonEnvironmentName(env) == name) return env;
  return std::nullopt;
}

std::vector<ZULPelagonEnvironment> ZULPelagonAvailableEnvironments() {
  Installed& i = installed();
  std::lock_guard lock(i.mu);
  std::vector<ZULPelagonEnvironment> out;
  // The map is sorted by enumerator, so the result runs Online, Test, Dev, PreRelease whatever the
  // order in the file.
  for (const auto& [env, pair] : i.endpoints) out.push_back(env);
  return out;
}

std::optional<ZULPelagonEnvironment> ZULPelagonCurrentEnvironment() {
  Installed& i = installed();
  std::lock_guard lock(i.mu);
  return i.current;
}

// The endpoints are written before the reset, so the centre starts over with the new pair.
// Switching to the environment already in use is no special case: it rewrites the same values and
// still resets the centre. With a null centre only the configuration, the record and the release
// switch change.
platform::Status ZULPelagonSwitchEnvironment(ZULPelagonEnvironment environment, ZULPelagonCenter* center) {
  {
    Installed& i = installed();
    std::lock_guard lock(i.mu);
    // The lookup comes before any write, so a refused environment leaves everything as it was.
    auto it = i.endpoints.find(environment);
    if (!i.configuration || it == i.endpoints.end())
      return failure(kZULPelagonConfigurationMissingValue,
                     "the channel has no endpoints for the " + std::string(ZULPelagonEnvironmentName(environment)) +
                         " environment");
    i.configuration->setHTTPURL(it->second.url);
    i.configuration->setHTTPURL_IPv4(it->second.urlIPv4);
    i.current = environment;
  }
  // Done after the lock is released, like the log and the reset, so code they reach can call the
  // environment queries, which take the same non-recursive mutex.
  ZULPelagonCenterAGHelper::setReleaseEnv(environment == ZULPelagonEnvironment::Online);
  AG_LOG("channel environment: %@", ZULPelagonEnvironmentName(environment));
  // Another back end: a new session, a new device identity, the host list from the new endpoints.
  if (center) center->_reset();
  return platform::Status::success();
}
