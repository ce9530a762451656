// The application's channel configuration: fills the master configuration at start. Called
// explicitly at the top of the application's main, before anything reaches the channel.
//
// The deployment values (LC code, product key, the back end's SM2 public key, the release and test
// endpoint pairs, the release switch, the CA file for HTTPS and whether unprotected traffic is
// refused) come from the settings file "channel.plist" in the bundle's resources, a property list
// with the keys
//   LCString, productKey, SM2PublicKey (128 hex digits, X then Y),
//   releaseHTTPURL, releaseHTTPURL_IPv4, testHTTPURL, testHTTPURL_IPv4 (scheme://host[:port]/),
//   devHTTPURL, devHTTPURL_IPv4, preReleaseHTTPURL, preReleaseHTTPURL_IPv4 (optional pairs),
//   isReleaseEnv (boolean, default true: the release pair is used),
//   CAFile (optional: a PEM file, absolute or relative to the resources folder),
//   requiresProtectedTraffic (boolean, default true: unencrypted responses and plain-HTTP
//   endpoints are refused).
// The channel's own values (platform 11, subplatform 1101, product 135, channel "210927", the
// application group, VID off, the standard defaults' identifier and the code requirement of the
// processes whose push broadcasts are taken) are set too, and for the master configuration the
// master centre's components are installed (ZULPelagonStandardComponents).
// A missing or unreadable file, a missing value, an SM2 key that is not a point of the curve or
// an endpoint that is not an absolute http(s) URL with the root path fails the initialisation with
// a clear error (domain kZULPelagonConfigurationErrorDomain) and leaves the configuration as it was.
//
// Environments: the release pair is the online environment, the test pair the test one, and the
// optional dev and pre-release pairs their own. The initialisation uses the environment the
// options ask for when the file names its pair (else the release switch's), and keeps every valid
// pair, so ZULPelagonSwitchEnvironment can move the channel to another back end later (the
// application's development menu); a pair that is incomplete or not valid is logged and not
// offered. ag_isReleaseEnv answers true exactly in the online environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/Config/ZULPelagonCenterConfiguration.h"
#include "platform/value/Value.h"

inline constexpr std::string_view kZULPelagonConfigurationErrorDomain = "ZULPelagonConfigurationErrorDomain";
enum ZULPelagonConfigurationError : int64_t {
  kZULPelagonConfigurationUnreadable = 1,  // the settings file cannot be read or is no dictionary
  kZULPelagonConfigurationMissingValue = 2,
  kZULPelagonConfigurationBadSM2Key = 3,
  kZULPelagonConfigurationBadURL = 4,
  kZULPelagonConfigurationBadCAFile = 5,
};

enum class ZULPelagonEnvironment { Online, Test, Dev, PreRelease };
// "online", "test", "dev", "prerelease" (the names stored by the application's setting).
std::string_view ZULPelagonEnvironmentName(ZULPelagonEnvironment environment);
std::optional<ZULPelagonEnvironment> ZULPelagonEnvironmentNamed(std::string_view name);

struct ZULPelagonInitializeOptions {
  // The application bundle; by default the one holding this executable, else
  // "<R>/Applications/Aegiron.app".
  std::optional<std::string> bundlePath;
  // The settings file; by default "<bundle>/Contents/Resources/channel.plist".
  std::optional<std::string> settingsPath;
  // The configuration to fill; by default the master configuration.
  ZULPelagonCenterConfiguration* configuration = nullptr;
  // The environment to start in (when the file names its endpoints); none: by isReleaseEnv.
  std::optional<ZULPelagonEnvironment> environment = std::nullopt;
};

platform::Status ZULPelagonInitialize(const ZULPelagonInitializeOptions& options = {});

class ZULPelagonCenter;

// The environments the last successful initialisation found endpoints for, and the one in use.
std::vector<ZULPelagonEnvironment> ZULPelagonAvailableEnvironments();
std::optional<ZULPelagonEnvironment> ZULPelagonCurrentEnvironment();
// Points the configuration the last initialisation filled at the environment's endpoints and sets
// the release switch; the centre, when given, then forgets its session and device identity and
// registers again with the new back end, its host list rebuilt from the new endpoints. An
// environment without endpoints fails (kZULPelagonConfigurationMissingValue) and changes nothing.
platform::Status ZULPelagonSwitchEnvironment(ZULPelagonEnvironment environment, ZULPelagonCenter* center);
