/*
 * Resolves the effective user's home folder on each call and keeps no copy here.
 */
#include "channel/Core/ZULPelagonPaths.h"

#include "platform/root/Root.h"

std::string ZULPelagonHomeDirectory() { return platform::root::homeOf(platform::root::effectiveUserName()); }
