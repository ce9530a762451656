// The state the maker's shared framework keeps for the product's programs, in two property-list
// files that the programs read (and tests, installers and the stand-ins of outside programs write):
//
//   device file  "<R>/Library/Application Support/Aegiron/AGSharedState.plist" (mode 0644)
//     "UserInfo"  the team user of this Mac: {"userName", "isPublicDevice", "orgImportType",
//                 "isUserBind", "adminName", "companyName"}; absent when the Mac has none
//     "Config"    configurations by category: {"4": {"baseUrl": "https://..."}}
//   user file    "<home>/Library/Application Support/com.veltrano.Aegiron/AGPCMState.plist"
//     "isEnabled" whether the parental-control mode is on (bool)
//     "bindInfo"  the guardian binding: {"unionID", "childName", "childAvatarURLString",
//                 "nickName", "avatarURLString"}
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

// The device file under the root.
std::string deviceStatePath();
// The user file of a home folder.
std::string userStatePath(const std::string& home);

platform::Dictionary read(const std::string& path);
// Reads, lets change edit the dictionary, writes it back (creating the folders).
platform::Status update(const std::string& path, const std::function<void(platform::Dictionary&)>& change);

}  // namespace agstate
