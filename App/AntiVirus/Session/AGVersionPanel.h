// The version panel of the antivirus page, without Qt: the installed versions of the application
// and of the engine, their update-available markers, the application's upgrading marker, the two
// version queries, and opening the updater (502 to it through the daemon while it runs, else a
// launch with the launch word).
//
// Markers by event:
//   application query with a newer version     update marker shown (then the upgrade check below)
//   engine query                                update marker shown when newer, hidden otherwise
//   "AppUpgradingNotification"                  upgradeStatus 1, update marker hidden, upgrading shown
//   "AppUpdateFailedNotification"               update marker shown, upgrading hidden
//   "MonitorExitNotification", upgradeStatus 1  update marker shown, upgrading hidden (else nothing)
//   updateAppVersionStatusView, upgradeStatus 1 update marker hidden, upgrading shown
//   "UpgradeSorvFinishedNotification"           engine marker by hasSorvNewVersion; without a newer
//                                               one the engine label shows the installed version
//
// Thread-safety: one queue (the main queue in the application): the query replies and the engine's
// notification move their work to it; everything else is called there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/Client/AGUpdateManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/value/Value.h"

class AGVersionPanelDelegate {
 public:
  virtual ~AGVersionPanelDelegate() = default;
  virtual void versionPanelDidChange() = 0;
  // An application with the updater's bundle identifier runs.
  virtual bool isUpdaterRunning() = 0;
  // 502 with the word, node 2, through the shared framework's sender.
  virtual void sendToUpdater(const std::string& launchWord) = 0;
  // Launches the updater's bundle (asynchronously, activated) with the word as its one argument.
  virtual void launchUpdater(const std::string& launchWord) = 0;
};

class AGVersionPanel {
 public:
  // pageClass: the page's class name for the engine query's log line.
  AGVersionPanel(AGVersionPanelDelegate* delegate, platform::dispatch::Queue queue, std::string pageClass);
  ~AGVersionPanel();

  // The installed versions into the labels, the markers hidden.
  void initVersionLabels();
  // The two queries (through AGHttpRequestManager); their replies are applied on the queue.
  void initAppVersionInfoView();
  void initSorvVersionInfoView();
  void appVersionReply(const std::optional<platform::Dictionary>& response, const std::optional<platform::Error>& error);
  void sorvVersionReply(const std::optional<platform::Dictionary>& response, const std::optional<platform::Error>& error);

  bool hasAppNewVersion() const;
  bool hasSorvNewVersion() const;
  void appUpdateViewOnClick();
  void sorvUpdateViewOnClick();
  void launchUpdateAppWithParam(const std::string& launchWord);
  void updateAppVersionStatusView();

  void upgradeSorvFinishedNotification();
  void receivedAppUpgradingNotification();
  void receivedAppUpdateFailedNotification();
  void receivedMonitorExitNotification();

  const std::string& appVersionText() const { return appVersionText_; }
  const std::string& sorvVersionText() const { return sorvVersionText_; }
  bool appUpdateShown() const { return appUpdateShown_; }
  bool sorvUpdateShown() const { return sorvUpdateShown_; }
  bool upgradingShown() const { return upgradingShown_; }

 private:
  // The reply's "data" dictionary, or none after the log lines of a failed or unusable reply.
  std::optional<platform::Dictionary> replyData(const std::optional<platform::Dictionary>& response,
                                                const std::optional<platform::Error>& error);
  void changed();

  AGVersionPanelDelegate* delegate_;
  platform::dispatch::Queue queue_;
  std::string pageClass_;
  std::string appVersionText_, sorvVersionText_;
  bool appUpdateShown_ = false, sorvUpdateShown_ = false, upgradingShown_ = false;
  AGLifetime lifetime_;
};
