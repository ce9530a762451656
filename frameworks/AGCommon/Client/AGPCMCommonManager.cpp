/*
 * Keeps the parental-control mode and the guardian's details as two entries of one state file.
 * Nothing is cached, and without a fixed home the path is worked out at each call, so the shared
 * instance follows a change of console user. setState() writes first and announces afterwards, so
 * a listener that reads back finds the new state; unbind() is the same step with everything
 * cleared.
 */
#include "frameworks/AGCommon/Client/AGPCMCommonManager.h"

#include "frameworks/AGCommon/Client/AGSharedState.h"
#include "platform/app/ConsoleUser.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"

using platform::Dictionary;
using platform::Value;

namespace {

// A missing or non-string entry becomes empty text, so a partial record still loads as a binding.
std::string stringOf(const Dictionary& d, std::string_view key) {
  auto s = d[key].asString();
  return s ? *s : std::string();
}

void postChanges() {
  auto& center = platform::notify::DistributedNotificationCenter::defaultCenter();
  // Both names are posted whichever entry changed. A failed post is logged, but neither stops the
  // other nor alters the result of setState().
  for (const char* name : {kAGPCMEnableStatusDidUpdateNotification, kAGPCMBindInfoDidUpdateNotification})
    if (auto posted = center.post(name); !posted) AG_LOG("post %s error = %@", name, posted.error());
}

}  // namespace

Dictionary AGPCMBindInfo::dictionary() const {
  return Dictionary{{"unionID", unionID},
                    {"childName", childName},
                    {"childAvatarURLString", childAvatarURLString},
                    {"nickName", nickName},
                    {"avatarURLString", avatarURLString}};
}

AGPCMBindInfo AGPCMBindInfo::fromDictionary(const Dictionary& d) {
  // The values are matched by position and must follow the field order of AGPCMBindInfo; all are
  // strings, so a swapped pair would still compile.
  return {stringOf(d, "unionID"), stringOf(d, "childName"), stringOf(d, "childAvatarURLString"),
          stringOf(d, "nickName"), stringOf(d, "avatarURLString")};
}

AGPCMCommonManager& AGPCMCommonManager::sharedManager() {
  static AGPCMCommonManager* instance = new AGPCMCommonManager();
  return *instance;
}

AGPCMCommonManager::AGPCMCommonManager(std::string home) : home_(std::move(home)) {}

std::string AGPCMCommonManager::statePath() const {
  return agstate::userStatePath(home_.empty() ? platform::app::consoleUserHome() : home_);
}

bool AGPCMCommonManager::isEnabled() const { return agstate::read(statePath())["isEnabled"].boolValue(); }

std::optional<AGPCMBindInfo> AGPCMCommonManager::currentBindInfo() const {
  // The local copy must outlive d, which points into it.
  Dictionary state = agstate::read(statePath());
  const Dictionary* d = state["bindInfo"].asDictionary();
  if (!d) return std::nullopt;
  return AGPCMBindInfo::fromDictionary(*d);
}

platform::Status AGPCMCommonManager::setState(bool enabled, const std::optional<AGPCMBindInfo>& bindInfo) {
  // Both entries change in one write, so no reader sees the new mode with the old guardian.
  // Without a binding the key is removed, because currentBindInfo() takes even an empty dictionary
  // for one.
  auto written = agstate::update(statePath(), [&](Dictionary& d) {
    d.set("isEnabled", enabled);
    if (bindInfo) d.set("bindInfo", Value(bindInfo->dictionary()));
    else d.remove(Value("bindInfo"));
  });
  if (written) postChanges();
  return written;
}

platform::Status AGPCMCommonManager::unbind() { return setState(false, std::nullopt); }
