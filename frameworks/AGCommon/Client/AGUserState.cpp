// The client programs' reading and writing of the team-user and parental-control records
// (AGUserInfoManager.h, AGPCMCommonManager.h).
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/AGUserInfoManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

using platform::Dictionary;
using platform::Value;

namespace {

// None when the key is missing or its value is not a string, so a wrongly typed entry reads like
// an absent one.
std::optional<std::string> optionalString(const Dictionary& d, std::string_view key) {
  if (auto s = d[key].asString()) return *s;
  return std::nullopt;
}

std::string stringOf(const Dictionary& d, std::string_view key) { return optionalString(d, key).value_or(""); }

// The outcome of creating the parent folder is dropped here; callers learn of trouble only from
// the Status of the writes they make on the returned record.
std::shared_ptr<platform::defaults::UserDefaults> recordAt(const std::string& path) {
  (void)platform::fs::createDirectories(platform::fs::deletingLastPathComponent(path));
  return platform::defaults::UserDefaults::atPath(path);
}

// Posts both names whichever part of the state changed. It runs after the record is stored, so a
// failed post is logged and does not turn the change into a failure.
void postChanges() {
  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  for (const char* name : {kAGPCMEnableStatusDidUpdateNotification, kAGPCMBindInfoDidUpdateNotification})
    if (auto posted = center.post(name); !posted) AG_LOG("post %s error = %@", name, posted.error());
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
  info.userName = stringOf(d, "userName");
  info.isPublicDevice = d["isPublicDevice"].boolValue();
  info.orgImportType = d["orgImportType"].int64Value();
  info.isUserBind = d["isUserBind"].boolValue();
  info.adminName = optionalString(d, "adminName");
  info.companyName = optionalString(d, "companyName");
  return info;
}

std::string AGUserInfo::description() const {
  // orgImportType is the one value printed. The flags appear only when true and the strings only
  // as set: a bound user of type 2 with a name gives "<AGUserInfo: orgImportType 2, bound,
  // userName set>".
  return "<AGUserInfo: orgImportType " + std::to_string(orgImportType) + (isPublicDevice ? ", public device" : "") +
         (isUserBind ? ", bound" : "") + (userName.empty() ? "" : ", userName set") +
         (adminName ? ", adminName set" : "") + (companyName ? ", companyName set" : "") + ">";
}

std::optional<AGUserInfo> AGUserInfoManager::currentUserInfo() const {
  // Existence is tested separately because fromDictionary fills in defaults: an empty dictionary
  // would otherwise come back as a blank user instead of none.
  if (!userInfoExists()) return std::nullopt;
  return AGUserInfo::fromDictionary(platform::defaults::UserDefaults::atPath(path())->dictionaryRepresentation());
}

platform::Status AGUserInfoManager::setUserInfo(const AGUserInfo& info) {
  auto record = recordAt(path());
  // dictionary() leaves out unset optional names, so the loop below cannot clear them. Without
  // this removal, storing a user with no companyName over one that had it would keep the old
  // company.
  for (const char* key : {"adminName", "companyName"})
    if (auto removed = record->remove(key); !removed) return removed;
  for (auto& [key, value] : info.dictionary())
    if (auto stored = record->set(*key.asString(), value); !stored) return stored;
  return {};
}

Dictionary AGPCMBindInfo::dictionary() const {
  return Dictionary{{"unionID", unionID},
                    {"childName", childName},
                    {"childAvatarURLString", childAvatarURLString},
                    {"nickName", nickName},
                    {"avatarURLString", avatarURLString}};
}

AGPCMBindInfo AGPCMBindInfo::fromDictionary(const Dictionary& d) {
  // The values are positional and must follow the declared order of the fields. All five are
  // strings, so a swapped pair would still compile.
  return {stringOf(d, "unionID"), stringOf(d, "childName"), stringOf(d, "childAvatarURLString"),
          stringOf(d, "nickName"), stringOf(d, "avatarURLString")};
}

std::optional<AGPCMBindInfo> AGPCMCommonManager::currentBindInfo() const {
  auto bind = platform::defaults::UserDefaults::atPath(path())->dictionary("bindInfo");
  if (!bind) return std::nullopt;
  return AGPCMBindInfo::fromDictionary(*bind);
}

// Stores the flag, then the bind record, and posts the changes only after both steps succeed; the
// first failure is returned with nothing posted. Passing none removes the stored record, so an
// earlier child's details do not outlive the binding.
platform::Status AGPCMCommonManager::setState(bool enabled, const std::optional<AGPCMBindInfo>& bindInfo) {
  auto record = recordAt(path());
  if (auto stored = record->set(kEnabledKey, Value(enabled)); !stored) return stored;
  auto stored = bindInfo ? record->set("bindInfo", Value(bindInfo->dictionary())) : record->remove("bindInfo");
  if (!stored) return stored;
  postChanges();
  return {};
}

// Unbinding is the disabled state without a bind record, so it follows the same path and posts the
// same notifications.
platform::Status AGPCMCommonManager::unbind() { return setState(false, std::nullopt); }
