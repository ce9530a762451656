/*
 * Converts the team user's record to and from a dictionary and keeps it under one key of the
 * shared device state. Reading loads the state afresh through agstate::read. Storing and
 * forgetting go through agstate::update, with a callback that touches just that key and leaves the
 * dictionary's other entries as they were. An optional name is written only when it is set, and a
 * missing or non-string entry reads back as none.
 */
#include "frameworks/AGCommon/Client/AGUserInfoManager.h"

#include "frameworks/AGCommon/Client/AGSharedState.h"

using platform::Dictionary;
using platform::Value;

namespace {

constexpr const char* kUserInfoKey = "UserInfo";

std::optional<std::string> optionalString(const Dictionary& d, std::string_view key) {
  if (auto s = d[key].asString()) return *s;
  return std::nullopt;
}

}  // namespace

Dictionary AGUserInfo::dictionary() const {
  Dictionary d{{"userName", userName},
               {"isPublicDevice", isPublicDevice},
               {"orgImportType", orgImportType},
               {"isUserBind", isUserBind}};
  if (adminName) d.set("adminName", *adminName);
  if (companyName) d.set("companyName", *companyName);
  return d;
}

AGUserInfo AGUserInfo::fromDictionary(const Dictionary& d) {
  AGUserInfo info;
  // userName has no unset state, so a missing name and an empty one both read back as "".
  info.userName = optionalString(d, "userName").value_or("");
  info.isPublicDevice = d["isPublicDevice"].boolValue();
  info.orgImportType = d["orgImportType"].int64Value();
  info.isUserBind = d["isUserBind"].boolValue();
  info.adminName = optionalString(d, "adminName");
  info.companyName = optionalString(d, "companyName");
  return info;
}

std::string AGUserInfo::description() const {
  std::string s = "<AGUserInfo: orgImportType " + std::to_string(orgImportType) +
                  (isPublicDevice ? ", public device" : "") + (isUserBind ? ", bound" : "") +
                  (userName.empty() ? "" : ", userName set") + (adminName ? ", adminName set" : "") +
                  (companyName ? ", companyName set" : "") + ">";
  return s;
}

AGUserInfoManager& AGUserInfoManager::sharedManager() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static AGUserInfoManager* instance = new AGUserInfoManager();
  return *instance;
}

std::optional<AGUserInfo> AGUserInfoManager::currentUserInfo() const {
  Dictionary state = agstate::read(agstate::deviceStatePath());
  const Dictionary* d = state[kUserInfoKey].asDictionary();
  // A missing key and an entry that is not a dictionary both count as no team user.
  if (!d) return std::nullopt;
  return AGUserInfo::fromDictionary(*d);
}

platform::Status AGUserInfoManager::setUserInfo(const AGUserInfo& info) {
  return agstate::update(agstate::deviceStatePath(), [&](Dictionary& d) { d.set(kUserInfoKey, Value(info.dictionary())); });
}

platform::Status AGUserInfoManager::deleteUserInfo() {
  return agstate::update(agstate::deviceStatePath(), [](Dictionary& d) { d.remove(Value(kUserInfoKey)); });
}
