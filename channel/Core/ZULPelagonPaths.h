// Places of the channel's persisted state.
#pragma once

#include <string>

// The home folder of the process's effective user, below the root directory (platform::root).
std::string ZULPelagonHomeDirectory();
