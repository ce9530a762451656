/*
 * Supplies the system version that version checks compare against: an in-process override if set,
 * otherwise a value taken from the environment or the default. The override is shared by all
 * threads under one mutex, while the environment's value is fixed at its first use.
 */
#include "platform/app/OSVersion.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace platform::app {

namespace {

std::mutex& osVersionMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::optional<OSVersion> osVersionOverride;

OSVersion fromEnvironment() {
  // Initialised on the first call without an override, so changing the variable after that has no
  // effect.
  static const OSVersion version = [] {
    const char* text = std::getenv("AEGIRON_OS_VERSION");
    if (text && *text)
      if (auto v = OSVersion::parse(text)) return *v;
    return kDefaultEmulatedOSVersion;
  }();
  return version;
}

}  // namespace

std::optional<OSVersion> OSVersion::parse(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    if (count == 3) return std::nullopt;
    size_t end = text.find('.', pos);
    std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Refuses "", "11." and "11..4". Six digits give at most 999999, which fits an int.
    if (part.empty() || part.size() > 6) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is not a digit, so the pointer check refuses
    // "11a"; the sign check refuses "-1".
    if (ec != std::errc() || ptr != part.data() + part.size() || value < 0) return std::nullopt;
    parts[count++] = value;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return OSVersion{parts[0], parts[1], parts[2]};
}

std::string OSVersion::description() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor);
  // A zero patch is left out: 11.4.0 becomes "11.4", which parse() reads back as the same version.
  if (patch) s += "." + std::to_string(patch);
  return s;
}

OSVersion currentOSVersion() {
  std::lock_guard lock(osVersionMu());
  return osVersionOverride ? *osVersionOverride : fromEnvironment();
}

bool isOSVersionAtLeast(int major, int minor, int patch) {
  // Fields compare in order, major first: 10.15.7 is below 11.0.0 although its minor is larger.
  return currentOSVersion() >= OSVersion{major, minor, patch};
}

void setEmulatedOSVersion(std::optional<OSVersion> version) {
  std::lock_guard lock(osVersionMu());
  osVersionOverride = version;
}

ScopedOSVersion::ScopedOSVersion(OSVersion version) {
  std::lock_guard lock(osVersionMu());
  // Saves an outer scope's override, or its absence, so nested scopes must end in reverse order.
  previous_ = osVersionOverride;
  osVersionOverride = version;
}

ScopedOSVersion::~ScopedOSVersion() {
  std::lock_guard lock(osVersionMu());
  osVersionOverride = previous_;
}

}  // namespace platform::app
