// The state the maker's shared framework keeps for the product's programs beside the team-user and
// parental-control records (AGUserInfoManager.h, AGPCMCommonManager.h), in one property-list file
// that the programs read (and tests, installers and the stand-ins of outside programs write):
//
//   "<R>/Library/Application Support/Aegiron/AGSharedState.plist" (mode 0644)
//     "Config"    configurations by category: {"4": {"baseUrl": "https://..."}}
//     "Update"    {"sorvVersion": "..."}, the installed engine's version when known;
//                 {"versionQueryUrl": "http(s)://..."}, where the version queries go (AGHttpRequestManager.h)
//
// Reads take the file as it is now (a missing or unreadable file is an empty dictionary; its size
// is bounded like every property list). Writes replace the file atomically.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/value/Value.h"

namespace agstate {

// The file under the root.
std::string deviceStatePath();

platform::Dictionary read(const std::string& path);
// Reads, lets change edit the dictionary, writes it back (creating the folders).
platform::Status update(const std::string& path, const std::function<void(platform::Dictionary&)>& change);

}  // namespace agstate
