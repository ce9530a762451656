// The application's delegate: the launch sequence, the main menu's actions, the notifications it
// follows and posts at this level, and termination.
//
// applicationWillFinishLaunching and applicationDidFinishLaunching are called by the start-up, in
// that order, before the event loop runs; applicationWillTerminate when the loop is about to end.
// applicationDidFinishLaunching installs the crash capture first and shows the main window; the
// steps that window does not need follow, in their order, once it is painted (AGAfterFirstPaint):
// the transfer library's load (on a thread of its own), the crash reporter's start, the device profile's report, usage reporting, the opened
// notification, the 1008 report and its timer, the channel's identity and the parental-control
// manager.
// Every call out goes through the services (AGAppServices), so tests play the sequence with their
// own.
//
// Thread-safety: GUI thread (the main queue) only, except what the services say.
#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "App/Main/AGAppServices.h"
#include "App/Main/AGMainWindowController.h"
#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/Client/AGRepeatingTimer.h"
#include "frameworks/AGCommon/Client/AGUpdateManager.h"

inline constexpr const char* kAGMainAppOpenedNotification = "MainAppOpenedNotification";
inline constexpr const char* kAGMainAppWillTerminate = "MainAppWillTerminate";
inline constexpr const char* kAGScriptPermissionWebViewWillCloseNotification = "kScriptPermissionWebViewWillCloseNotification";
inline constexpr const char* kAGDidScriptGrantingNotification = "didScriptGrantingNotification";
inline constexpr const char* kAGMonitorNeedExitNotify = "MonitorNeedExitNotify";

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(std::shared_ptr<AGAppServices> services);
  ~AppDelegate() override;

  void applicationWillFinishLaunching();
  // Begins, on a global queue, the look through the running processes for the monitor that
  // applicationDidFinishLaunching needs (a few milliseconds that the start's other steps before it
  // then cover); its step takes that answer where it comes in time, and looks itself otherwise.
  void lookForMonitorAhead();
  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  // Main-menu actions (their QAction object names are these selectors).
  void updateMenuItemOnClick();
  void openMonitor();
  void collectLogMenuOnClick();
  // The development menu's environment switches: the channel moves to that environment's back end
  // (a new session and device identity there), and the next start keeps it.
  void switchToDevEnv() { switchEnvironment("dev"); }
  void switchToOnlineEnv() { switchEnvironment("online"); }
  void switchToTestEnv() { switchEnvironment("test"); }
  void switchToPreReleaseEnv() { switchEnvironment("prerelease"); }
  // Whether the development menu shows, and what it offers.
  bool developMenuEnabled() const { return services_->developMenuEnabled(); }
  std::vector<std::string> channelEnvironments() const { return services_->channelEnvironments(); }
  std::string currentChannelEnvironment() const { return services_->currentChannelEnvironment(); }
  // Each environment item enabled when the channel has its endpoints, checked when in use.
  void refreshDevelopMenu();

  // Handlers of the notifications it follows.
  void scriptPermissionWebViewWillClose();
  void receivedAppUpgradingNotification();
  void receivedAppUpdateFailedNotification();
  void pelagonCenterDidRegisterGUID();

  // Without callers, kept for completeness.
  void createConfigDirectory();
  void closeApp();

  AGMainWindowController* mainWindowController() const { return mainWindowController_.get(); }
  void setCheckUpdateMenuItem(QAction* item) { checkUpdateMenuItem_ = item; }
  void setDevelopMenuItem(QAction* item) { developMenuItem_ = item; }
  QAction* checkUpdateMenuItem() const { return checkUpdateMenuItem_; }
  QAction* developMenuItem() const { return developMenuItem_; }
  AGRepeatingTimer* reportTimer() const { return reportTimer_.get(); }
  // Whether the steps after the main window's first paint have run; each handler runs right after
  // them, in the order given (at once when they have run).
  bool launchFinished() const { return launchFinished_; }
  void whenLaunchFinished(std::function<void()> handler);
  // Called with the main window once it is made, before it is shown (what is put in it then is in
  // its first showing, at the size it is shown with).
  void whenMainWindowMade(std::function<void(AGMainWindowController&)> handler) { mainWindowMade_ = std::move(handler); }

 private:
  void finishLaunchingAfterFirstPaint();
  void readEnrolmentCode();
  void recordInstallTime();
  void launchMonitorIfNeeded();
  void startConnectionTest();
  void registerObservers();
  void logChannelGUID();
  void switchEnvironment(const std::string& name);

  std::shared_ptr<AGAppServices> services_;
  std::unique_ptr<AGMainWindowController> mainWindowController_;
  QPointer<QAction> checkUpdateMenuItem_;
  QPointer<QAction> developMenuItem_;
  std::shared_ptr<AGRepeatingTimer> reportTimer_;
  std::vector<platform::notify::ObserverToken> distributedObservers_;
  std::vector<platform::notify::ObserverToken> localObservers_;
  bool launchFinished_ = false;
  std::vector<std::function<void()>> launchFinishedHandlers_;
  std::function<void(AGMainWindowController&)> mainWindowMade_;
  std::future<bool> monitorRunningAhead_;  // lookForMonitorAhead()'s answer
  AGLifetime lifetime_;
};
