// The install steps the daemon's entry point runs: the support-file installation of service mode
// and the application upgrade of install mode.
//
// Neither is built yet. copyFilesIfNeed() installs nothing and answers 0 (nothing was missing that
// it could install); appUpgradeLogic() replaces nothing and answers kAGUpgradeUnavailable, so
// install mode reports a failed upgrade and never relaunches an unchanged application as if it had
// been upgraded.
#pragma once

#include <string>

inline constexpr int kAGUpgradeUnavailable = 2;

int copyFilesIfNeed();
int appUpgradeLogic(const std::string& fullVersion, const std::string& newAppPath);
