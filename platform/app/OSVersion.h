// The version of the operating system that the application's version-dependent branches see.
//
// The windows of the application choose between layouts and guides by the system's version
// (10.15, 11.0, 11.4 and later). This machine has no such version, so the one the application sees
// is a setting: AEGIRON_OS_VERSION ("11.3", "10.15.7") read once, else 12.0. Tests replace it in
// process with setEmulatedOSVersion() or a ScopedOSVersion.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace platform::app {

struct OSVersion {
  int major = 0, minor = 0, patch = 0;

  // "10.15", "11.4.1"; none for anything else (at most three non-negative numbers).
  static std::optional<OSVersion> parse(std::string_view text);
  std::string description() const;  // "11.4" or "10.15.7"
  auto operator<=>(const OSVersion&) const = default;
};

inline constexpr OSVersion kDefaultEmulatedOSVersion{12, 0, 0};

OSVersion currentOSVersion();
// True when the current version is at least major.minor.patch.
bool isOSVersionAtLeast(int major, int minor, int patch = 0);
// Replaces the setting for this process (none goes back to the environment's or the default).
void setEmulatedOSVersion(std::optional<OSVersion> version);

class ScopedOSVersion {
 public:
  explicit ScopedOSVersion(OSVersion version);
  ~ScopedOSVersion();
  ScopedOSVersion(const ScopedOSVersion&) = delete;
  ScopedOSVersion& operator=(const ScopedOSVersion&) = delete;

 private:
  std::optional<OSVersion> previous_;
};

}  // namespace platform::app
