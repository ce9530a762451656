// The development menu's settings: whether the menu shows (the build's option AEGIRON_DEVELOP_MENU,
// or the user default kAGShowDevelopMenuKey set to true), and the channel environment it chose
// (kAGChannelEnvironmentKey: "online", "test", "dev" or "prerelease"), which the next start uses
// only while the menu shows.
//
// Thread-safety: any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/defaults/UserDefaults.h"

inline constexpr const char* kAGShowDevelopMenuKey = "AGShowDevelopMenu";
inline constexpr const char* kAGChannelEnvironmentKey = "AGPelagonEnvironment";

// True when the build asks for the menu.
bool AGDevelopMenuBuilt();
bool AGDevelopMenuEnabled(const platform::defaults::UserDefaults* defaults);
// The environment the menu chose, when the menu shows.
std::optional<std::string> AGChosenChannelEnvironment(const platform::defaults::UserDefaults* defaults);
