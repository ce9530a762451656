// The SDK's deployment settings: where the report service lives and the keys of its strategy.
//
// They come from a property list (a dictionary) with the optional keys
//   reportHost        host[:port] of the report service (default "localhost"): the requests go to
//                     "https://<reportHost>/analytics/wexosync", and the plain-HTTP twin
//                     "http://<reportHost>/analytics/wexosync" only fills the default strategy;
//   reachabilityHost  the host whose reachability the SDK watches (default: the report host's name);
//   encKey            the default strategy's 8-character key (default "&~%P=P%?");
//   strategyKey       the key of the strategy the service sends (default "R[#M$N#]");
//   caFile            the PEM file of the anchors the report service's certificate is verified
//                     against (default: the process's trust, the system's store).
// current() reads, once, the file named by the environment variable AEGIRON_FENNIC_SETTINGS, else
// "<main bundle>/Contents/Resources/fennic.plist", else keeps the defaults. A value of the wrong type
// or a report host that is not a plain host name or address with an optional port is ignored with
// an error line, so a bad file can never send reports elsewhere than a host it names.
//
// install() replaces the current settings for this process (the composition root, tests).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace fennic {

inline constexpr std::string_view FNCReportPath = "/analytics/wexosync";
inline constexpr std::string_view FNCSettingsEnvironmentVariable = "AEGIRON_FENNIC_SETTINGS";
inline constexpr std::string_view FNCSettingsFileName = "fennic.plist";

struct FNCSettings {
  std::string reportHost = "localhost";
  std::string reachabilityHost;
  std::string encKey = "&~%P=P%?";
  std::string strategyKey = "R[#M$N#]";
  std::string caFile;  // empty: the process's trust

  // "https://<reportHost>/analytics/wexosync" and "http://<reportHost>/analytics/wexosync".
  std::string tlsRequestUrl() const;
  std::string httpRequestUrl() const;
  // reachabilityHost, else the name part of reportHost (without port or brackets).
  std::string reachabilityHostName() const;

  // The defaults overlaid with the dictionary's valid entries.
  static FNCSettings fromDictionary(const platform::Dictionary& values);
  // host[:port], [v6-address][:port]: no scheme, path, user part or blanks.
  static bool isValidHost(std::string_view host);

  static FNCSettings current();
  static void install(std::optional<FNCSettings> settings);
};

}  // namespace fennic
