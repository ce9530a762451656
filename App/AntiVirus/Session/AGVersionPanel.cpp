/*
 * Compares the installed versions with those the server offers and turns the outcome, together
 * with the upgrade notifications, into labels and flags that the page reads after
 * versionPanelDidChange. A query's reply hops to the panel's queue, is unpacked by replyData and
 * is stored in the shared update managers. hasAppNewVersion and hasSorvNewVersion read both
 * versions back from there, so a later check, such as the one after an engine upgrade, needs no
 * new query. Clicks end in launchUpdateAppWithParam, which reaches the updater by message or by
 * launch.
 */
#include "App/AntiVirus/Session/AGVersionPanel.h"

#include "frameworks/AGCommon/Client/AGHttpRequestManager.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/Client/AGUpdateManager.h"
#include "platform/log/Log.h"

using platform::Dictionary;
using platform::Value;

namespace {

// A value that is not a string becomes an empty one, so the reply handlers need no check per
// field.
std::string stringOf(const Value& v) {
  const std::string* s = v.asString();
  return s ? *s : std::string();
}

}  // namespace

AGVersionPanel::AGVersionPanel(AGVersionPanelDelegate* delegate, platform::dispatch::Queue queue, std::string pageClass)
    : delegate_(delegate), queue_(std::move(queue)), pageClass_(std::move(pageClass)) {}

// Ends the guards handed out to requests and queued blocks, so one that runs later leaves the
// destroyed panel alone.
AGVersionPanel::~AGVersionPanel() { lifetime_.end(); }

void AGVersionPanel::changed() {
  if (delegate_) delegate_->versionPanelDidChange();
}

void AGVersionPanel::initVersionLabels() {
  appVersionText_ = AGUpdateManager::sharedManager().curVersionStr();
  sorvVersionText_ = AGSorvUpdateManager::sharedManager().curVersionStr();
  appUpdateShown_ = sorvUpdateShown_ = upgradingShown_ = false;
  changed();
}

// The request's callback may outlive the panel, so it carries a lifetime guard and its own copy of
// the queue; reading queue_ through this would touch the panel before the guard is tested. The
// test runs on the queue where the panel is used, so nothing there can come between test and use.
void AGVersionPanel::initAppVersionInfoView() {
  auto alive = lifetime_.guard();
  auto queue = queue_;
  AGHttpRequestManager::sharedManager().requestAppUpdateVersionInfoWithCallBack(
      [this, alive, queue](const std::optional<Dictionary>& response, const std::optional<platform::Error>& error) {
        queue.async([this, alive, response, error] {
          if (alive) appVersionReply(response, error);
        });
      });
}

void AGVersionPanel::initSorvVersionInfoView() {
  auto alive = lifetime_.guard();
  auto queue = queue_;
  AGHttpRequestManager::sharedManager().requestSorvUpdateVersionInfoWithCallBack(
      [this, alive, queue](const std::optional<Dictionary>& response, const std::optional<platform::Error>& error) {
        queue.async([this, alive, response, error] {
          if (alive) sorvVersionReply(response, error);
        });
      });
}

// A missing response without an error is logged as an error with code 0, so both cases take one
// path. For the callers none means nothing to apply: labels, markers and managers keep their
// values.
std::optional<Dictionary> AGVersionPanel::replyData(const std::optional<Dictionary>& response,
                                                    const std::optional<platform::Error>& error) {
  if (error || !response) {
    platform::Error e = error.value_or(platform::Error("AGHttpRequestErrorDomain", 0));
    AG_LOG("error = %@", e);
    // The back end's message for the user, when it sends one, is not shown.
    bool hasMessage = stringOf(Value(e.userInfo)["showMsg"]) != "";
    (void)hasMessage;
    return std::nullopt;
  }
  Value whole(*response);
  AG_LOG("responseData: %@", whole);
  const Dictionary* data = whole["data"].asDictionary();
  if (!data) {
    AG_LOG("data is error: %@", whole["data"]);
    return std::nullopt;
  }
  // data points into whole, which ends with this function, so the dictionary is returned as a
  // copy.
  return *data;
}

void AGVersionPanel::appVersionReply(const std::optional<Dictionary>& response, const std::optional<platform::Error>& error) {
  auto data = replyData(response, error);
  if (!data) return;
  Value dataValue(*data);
  const Value& info = dataValue["MacVersionInfo"];
  auto& manager = AGUpdateManager::sharedManager();
  std::string newVersion = stringOf(info["StableVersionString"]);
  manager.setPackageUrl(stringOf(info["StableVersionDownloadUrl"]));
  manager.setVersionInfo(stringOf(info["StableDescription"]));
  // Has to be stored before hasAppNewVersion runs, because that reads the new version from the
  // manager and not from the reply.
  manager.setStrNewVersion(newVersion);
  manager.updateCurrentNewAppVersion(newVersion);
  AG_LOG("[App Update]: currentVersion=%@  newVersion=%@", manager.curVersionStr(), newVersion);
  if (hasAppNewVersion()) {
    appUpdateShown_ = true;
    // Comes after the marker is set, so that an upgrade under way takes it back and shows the
    // upgrading marker instead. In the other order both would be shown.
    updateAppVersionStatusView();
  }
  changed();
}

void AGVersionPanel::sorvVersionReply(const std::optional<Dictionary>& response, const std::optional<platform::Error>& error) {
  auto data = replyData(response, error);
  if (!data) return;
  Value dataValue(*data);
  const Value& info = dataValue["VirVersionInfo"];
  auto& manager = AGSorvUpdateManager::sharedManager();
  std::string newVersion = stringOf(info["VirVersion"]);
  manager.setSorvUrl(stringOf(info["VirDownloadUrl"]));
  manager.setStrNewVersion(newVersion);
  AG_LOG("[Sorv Update] class:%@ initSorvVersionInfoView newSorvVersion = %@ ", pageClass_, newVersion);
  manager.updateCurrentNewSorvVersion(newVersion);
  sorvUpdateShown_ = hasSorvNewVersion();
  changed();
}

bool AGVersionPanel::hasAppNewVersion() const {
  auto& m = AGUpdateManager::sharedManager();
  std::string newVersion = m.strNewVersion(), cur = m.curVersionStr();
  AG_LOG("[App Update] newVersion:%@, curVersion:%@", newVersion, cur);
  return compareVersion(newVersion, cur);
}

bool AGVersionPanel::hasSorvNewVersion() const {
  auto& m = AGSorvUpdateManager::sharedManager();
  std::string newVersion = m.strNewVersion(), cur = m.curVersionStr();
  AG_LOG("[Sorv Update] newVersion:%@, curVersion:%@", newVersion, cur);
  return compareVersion(newVersion, cur);
}

void AGVersionPanel::appUpdateViewOnClick() { launchUpdateAppWithParam(kAGUpdateAppRuningAppUpgrade); }
void AGVersionPanel::sorvUpdateViewOnClick() { launchUpdateAppWithParam(kAGUpdateAppRuningSorvUpgrade); }

// Both launch words go to the same updater. delegate_ is used here without the null test of
// changed(), so a click needs a panel built with a delegate.
void AGVersionPanel::launchUpdateAppWithParam(const std::string& launchWord) {
  if (delegate_->isUpdaterRunning()) {
    AG_LOG("application has launched...");
    delegate_->sendToUpdater(launchWord);
    return;
  }
  delegate_->launchUpdater(launchWord);
}

void AGVersionPanel::updateAppVersionStatusView() {
  if (AGUpdateManager::sharedManager().upgradeStatus() != 1) return;
  appUpdateShown_ = false;
  upgradingShown_ = true;
  changed();
}

void AGVersionPanel::receivedAppUpgradingNotification() {
  AGUpdateManager::sharedManager().setUpgradeStatus(1);
  appUpdateShown_ = false;
  upgradingShown_ = true;
  changed();
}

void AGVersionPanel::receivedAppUpdateFailedNotification() {
  appUpdateShown_ = true;
  upgradingShown_ = false;
  changed();
}

void AGVersionPanel::receivedMonitorExitNotification() {
  if (AGUpdateManager::sharedManager().upgradeStatus() != 1) return;
  appUpdateShown_ = true;
  upgradingShown_ = false;
  changed();
}

void AGVersionPanel::upgradeSorvFinishedNotification() {
  AG_LOG("[Sorv Update] receive upgrade sorv finished notification...，update view...");
  auto alive = lifetime_.guard();
  // The comparison and the flags wait for the queue, whichever thread the notification comes on.
  // The label is read again only when no newer version is left, since initVersionLabels took its
  // text before the upgrade.
  queue_.async([this, alive] {
    if (!alive) return;
    AG_LOG("[Sorv Update] upgradeSorvFinishedNotification...");
    if (hasSorvNewVersion()) {
      AG_LOG("[Sorv Update] hasSorvNewVersion...");
      sorvUpdateShown_ = true;
    } else {
      AG_LOG("[Sorv Update] No SorvNewVersion...");
      sorvUpdateShown_ = false;
      sorvVersionText_ = AGSorvUpdateManager::sharedManager().curVersionStr();
    }
    changed();
  });
}
