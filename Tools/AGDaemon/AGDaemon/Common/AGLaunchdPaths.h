// The fixed places of the privileged side, as system paths (map them with platform::root::path()
// before touching the disk; hand them to launchctl as they are: the supervisor maps them itself).
#pragma once

inline constexpr const char* kAGDaemonLabel = "com.veltrano.Aegiron.daemon";
inline constexpr const char* kAGHelperLabel = "com.veltrano.Aegiron.helper";
inline constexpr const char* kAGStartupLabel = "com.veltrano.Aegiron.startup";

inline constexpr const char* kAGDaemonPlistPath = "/Library/LaunchDaemons/com.veltrano.Aegiron.daemon.plist";
inline constexpr const char* kAGHelperPlistPath = "/Library/LaunchDaemons/com.veltrano.Aegiron.helper.plist";
inline constexpr const char* kAGStartupPlistPath = "/Library/LaunchAgents/com.veltrano.Aegiron.startup.plist";

// The daemon's support folder, its engine folder and the installed version.
inline constexpr const char* kAGSupportDirPath = "/Library/Application Support/Aegiron";
inline constexpr const char* kAGSorvDirPath = "/Library/Application Support/Aegiron/sorv";
inline constexpr const char* kAGVersionFilePath = "/Library/Application Support/Aegiron/Version.log";
// The engine processes' temporary folder (their TMPDIR is a subfolder of it, one per process; see
// SorvEngine). In the support folder: root's, passed over by real-time protection (the engine's
// extractions are not scanned again), and removed with the product.
inline constexpr const char* kAGSorvTempDirPath = "/Library/Application Support/Aegiron/SorvTemp";

// Inside the application bundle ("/Applications/Aegiron.app").
inline constexpr const char* kAGBundleDaemonExecutable = "Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon";
inline constexpr const char* kAGBundleHelperExecutable = "Contents/Library/LaunchServices/com.veltrano.Aegiron.helper";
inline constexpr const char* kAGBundleDaemonPlist = "Contents/Resources/com.veltrano.Aegiron.daemon.plist";
inline constexpr const char* kAGBundleHelperPlist = "Contents/Resources/com.veltrano.Aegiron.helper.plist";
inline constexpr const char* kAGBundleStartupPlist = "Contents/Resources/com.veltrano.Aegiron.startup.plist";
inline constexpr const char* kAGBundleSorvDir = "Contents/Library/sorv";
