/*
 * Runs the application's start, its menu actions and its end on top of the shared services.
 * Launching has two halves: applicationDidFinishLaunching() prepares the settings, the monitor and
 * the window, and finishLaunchingAfterFirstPaint() does the networking and reporting once the
 * window has been painted. Work put off to a queue or timer captures either a lifetime guard,
 * checked before the delegate is touched, or the services alone. Most failures are logged and the
 * sequence goes on.
 */
#include "App/Main/AppDelegate.h"

#include <QMenu>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "App/Xpc/AGUpdaterSender.h"
#include "frameworks/AGCommon/UI/AGAfterFirstPaint.h"
#include "App/Main/AGLaunchSteps.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/app/AppWorkspace.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::dispatch::Queue;

namespace {

// Holds seconds since the epoch as a double; 0 counts as not recorded.
constexpr const char* kInstallTimeKey = "AppInstallTime";

}  // namespace

AppDelegate::AppDelegate(std::shared_ptr<AGAppServices> services) : services_(std::move(services)) {}

AppDelegate::~AppDelegate() {
  // Ends the lifetime first, so blocks already queued on the main queue find their guard dead and
  // leave the delegate alone while the timer and observers are taken down.
  lifetime_.end();
  if (reportTimer_) reportTimer_->invalidate();
  for (auto token : distributedObservers_) services_->distributedCenter().removeObserver(token);
  for (auto token : localObservers_) services_->localCenter().removeObserver(token);
}

void AppDelegate::applicationWillFinishLaunching() { services_->applyLightAppearance(); }

void AppDelegate::applicationDidFinishLaunching() {
  // A crash from here on leaves its report, which the crash reporter sends at its next start.
  services_->installCrashCapture();
  services_->sendMessage(platform::Value(services_->homeDirectory()), kAGMsgUserHomePath, kAGNodeApp);
  services_->loadLocalConfig();
  readEnrolmentCode();
  recordInstallTime();
  launchMonitorIfNeeded();
  startConnectionTest();

  mainWindowController_ = services_->createMainWindowController();
  if (mainWindowController_) {
    // The handler is stored in the window controller, so it holds the services weakly and does not
    // keep them alive.
    std::weak_ptr<AGAppServices> services = services_;
    mainWindowController_->setTerminateHandler([services] {
      if (auto s = services.lock()) s->terminate();
    });
    // Runs before showWindow(), so the callback can still change the window unseen. The exchange
    // empties the member, so the callback runs once at most.
    if (auto made = std::exchange(mainWindowMade_, nullptr)) made(*mainWindowController_);
    mainWindowController_->showWindow();
  }
  registerObservers();
  services_->activateApplication();
  // The paint may come after this object has gone; the guard is checked before the second half
  // starts.
  auto alive = lifetime_.guard();
  AGAfterFirstPaint::watch(mainWindowController_ ? mainWindowController_->window() : nullptr, [this, alive] {
    if (alive) finishLaunchingAfterFirstPaint();
  });
}

void AppDelegate::finishLaunchingAfterFirstPaint() {
  // The window needs no transfer library; the requests that follow do (the crash reporter's first).
  services_->loadNetworking();
  services_->startCrashReporting(kAGFennicAppId);
  services_->reportProfile();
  services_->reportInitialize();
  if (auto posted = services_->distributedCenter().post(kAGMainAppOpenedNotification); !posted)
    AG_LOG("post %s error = %@", kAGMainAppOpenedNotification, posted.error());

  // The repeating timer must not keep the services alive either; once they are gone its callback
  // does nothing.
  std::weak_ptr<AGAppServices> weakServices = services_;
  reportTimer_ = AGRepeatingTimer::scheduledTimer(platform::clock::seconds(kAGReportTimerSeconds), Queue::main(),
                                                  [weakServices] {
                                                    if (auto s = weakServices.lock()) s->reportButtonClick(1008);
                                                  });
  reportTimer_->fire();
  logChannelGUID();
  services_->pcmInitialize();
  // The flag is set before the handlers run, so a handler that calls whenLaunchFinished() has its
  // own handler run at once instead of joining a list that is not run again. Taking the list out
  // by exchange also keeps the loop's vector unchanged.
  launchFinished_ = true;
  for (auto& handler : std::exchange(launchFinishedHandlers_, {}))
    if (handler) handler();
}

// Before the end of the launch the handler is kept and run later, in order of registration;
// afterwards it runs inside this call. An empty handler is ignored in both cases.
void AppDelegate::whenLaunchFinished(std::function<void()> handler) {
  if (!launchFinished_) launchFinishedHandlers_.push_back(std::move(handler));
  else if (handler) handler();
}

void AppDelegate::applicationWillTerminate() {
  // The order matters: the report and the notification come first, so that the flush at the end
  // also covers what they caused to be sent.
  services_->reportUninitialize();
  services_->localCenter().post(kAGMainAppWillTerminate);
  // What the handlers of the notification sent (a scan's cancel) leaves before the process ends.
  services_->flushDaemonLink();
}

void AppDelegate::readEnrolmentCode() {
  auto home = services_->userHomeDir();
  if (!home) return;
  // Only Found changes anything; in the other three cases the pin code of the services stays as it
  // was.
  AGEnrolmentRead read = AGReadEnrolmentCode(AGEnrolmentFilePath(*home));
  switch (read.status) {
    case AGEnrolmentRead::NoFile: break;
    case AGEnrolmentRead::Unreadable: AG_LOG("code.txt content is nil"); break;
    case AGEnrolmentRead::NoCode: AG_LOG("code.txt not contain pin code."); break;
    case AGEnrolmentRead::Found: services_->setPinCode(read.code); break;
  }
}

void AppDelegate::recordInstallTime() {
  auto defaults = services_->userDefaults();
  if (!defaults) return;
  // Keeps the first value for good: a first start at 1000.5 stores 1000.5, and later starts read a
  // non-zero number and return. If storing fails, the next start tries again.
  if (defaults->doubleValue(kInstallTimeKey) != 0) return;
  double now = std::chrono::duration<double>(platform::clock::wallNow().time_since_epoch()).count();
  if (auto stored = defaults->set(kInstallTimeKey, platform::Value(now)); !stored)
    AG_LOG("store %s error = %@", kInstallTimeKey, stored.error());
}

// Starts the look for a running monitor in the background, so that launchMonitorIfNeeded() can
// pick up the answer instead of looking itself. It is useful only when called before that method.
// While an answer is pending, a second call does nothing.
void AppDelegate::lookForMonitorAhead() {
  if (monitorRunningAhead_.valid()) return;
  // The promise is shared with the queued block. If the block is destroyed without running, the
  // promise breaks and get() throws the future_error caught in launchMonitorIfNeeded().
  auto answer = std::make_shared<std::promise<bool>>();
  monitorRunningAhead_ = answer->get_future();
  std::shared_ptr<AGAppServices> services = services_;
  Queue::global().async([services, answer] { answer->set_value(services->workspace().isRunning(kAGMonitorBundleId)); });
}

void AppDelegate::launchMonitorIfNeeded() {
  auto& workspace = services_->workspace();
  // Empty means no answer yet, which differs from false: only an empty value leads to the direct
  // look below.
  std::optional<bool> running;
  // Moving the future out leaves the member invalid, so the answer is used once. The wait blocks
  // this thread for 2 seconds at most, and dropping an unready future from a promise does not
  // block.
  if (std::future<bool> ahead = std::move(monitorRunningAhead_);
      ahead.valid() && ahead.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    try {
      running = ahead.get();
    } catch (const std::future_error&) {  // the look was dropped unrun
    }
  }
  if (!running) running = workspace.isRunning(kAGMonitorBundleId);
  if (*running) return;
  std::string path = AGMonitorBundlePath();
  platform::app::LaunchConfiguration configuration;
  configuration.arguments = {kAGAppRunningNormal};
  configuration.options = platform::app::kLaunchWithoutAddingToRecents;
  auto launched = workspace.launchApplicationAtPath(path, configuration);
  AG_LOG("open monitor: %@, error: %@", path, launched ? std::string("(null)") : launched.error().description());
}

// Runs off the main queue so the window need not wait for it. A failed first test is repeated
// once, without a pause, and the second result is not looked at. The block owns a share of the
// services, which therefore outlive the test.
void AppDelegate::startConnectionTest() {
  std::shared_ptr<AGAppServices> services = services_;
  Queue::global().async([services] {
    if (services->runConnectionTest()) return;
    AG_LOG("not connect, retry...");
    services->runConnectionTest();
  });
}

void AppDelegate::registerObservers() {
  auto& distributed = services_->distributedCenter();
  // updaters: the notification counts only from the product's updater or root, checked off the
  // main queue (the check reads the sender's executable).
  auto observe = [&](const char* name, void (AppDelegate::*handler)(), bool updaters) {
    auto alive = lifetime_.guard();
    platform::notify::DistributedNotificationCenter::ObserverOptions options;
    if (updaters) options.queue = Queue::global();
    auto token = distributed.addObserver(
        name,
        [this, alive, handler, updaters](const platform::notify::DistributedNotification& n) {
          if (!updaters) {
            if (alive) (this->*handler)();
            return;
          }
          if (!AGUpdaterSender::shared().accepts(n.senderPid, n.senderUid)) return;
          // The sender check ran on a background queue, but the handlers change menu items, so the
          // call goes back to the main queue, where the guard is tested just before use.
          Queue::main().async([this, alive, handler] {
            if (alive) (this->*handler)();
          });
        },
        options);
    if (token) distributedObservers_.push_back(token.value());
    else AG_LOG("observe %s error = %@", name, token.error());
  };
  observe(kAGScriptPermissionWebViewWillCloseNotification, &AppDelegate::scriptPermissionWebViewWillClose, false);
  observe(kAGAppUpgradingNotification, &AppDelegate::receivedAppUpgradingNotification, true);
  observe(kAGAppUpdateFailedNotification, &AppDelegate::receivedAppUpdateFailedNotification, true);
  localObservers_.push_back(services_->localCenter().addObserver(
      std::string(kZULPelagonCenterDidRegisterGUIDNotification), [this](const platform::notify::Notification&) {
        // Posted from the channel's queue: the handler runs on the main queue.
        auto alive = lifetime_.guard();
        // The guard is tested when the block runs, not when it is queued, since the delegate may
        // go in between.
        Queue::main().async([this, alive] {
          if (alive) pelagonCenterDidRegisterGUID();
        });
      }));
}

void AppDelegate::logChannelGUID() {
  AG_LOG("Pelagon GUID: %@ , Env: %@", services_->channelGUID(), services_->channelIsReleaseEnv() ? "Release" : "Test");
}

void AppDelegate::pelagonCenterDidRegisterGUID() {
  // The GUID logged at the end of the launch may predate the registration, so it is logged again
  // here.
  logChannelGUID();
  services_->pcmReportDeviceInfo();
}

void AppDelegate::switchEnvironment(const std::string& name) {
  if (auto switched = services_->switchChannelEnvironment(name); !switched) {
    AG_LOG("switch to the %@ environment failed: %@", name, switched.error());
  } else {
    AG_LOG("switched to the %@ environment", name);
    logChannelGUID();
  }
  // Refreshes after a failure too, so the check mark goes back to the environment really in use.
  refreshDevelopMenu();
}

void AppDelegate::refreshDevelopMenu() {
  if (!developMenuItem_ || !developMenuItem_->menu()) return;
  std::vector<std::string> offered = services_->channelEnvironments();
  std::string current = services_->currentChannelEnvironment();
  for (QAction* action : developMenuItem_->menu()->actions()) {
    std::string env = action->property("environment").toString().toStdString();
    // Actions without an "environment" property are other menu entries and stay untouched. With A
    // and B offered and B current, an entry for C is disabled, A is enabled and B is enabled and
    // checked.
    if (env.empty()) continue;
    action->setEnabled(std::find(offered.begin(), offered.end(), env) != offered.end());
    action->setChecked(env == current);
  }
}

void AppDelegate::receivedAppUpgradingNotification() {
  // The item stays hidden during an upgrade; only the failure notification shows it again.
  if (checkUpdateMenuItem_) checkUpdateMenuItem_->setVisible(false);
}

void AppDelegate::receivedAppUpdateFailedNotification() {
  if (checkUpdateMenuItem_) checkUpdateMenuItem_->setVisible(true);
}

void AppDelegate::scriptPermissionWebViewWillClose() {
  AG_LOG("main app will scriptPermissionWebViewWillClose");
  auto& workspace = services_->workspace();
  if (!workspace.isRunning(kAGMonitorBundleId)) {
    auto launched = workspace.launchApplicationAtPath(AGMonitorBundlePath(), {});
    if (!launched) AG_LOG("error = %@", launched.error());
  }
  // Looks again rather than trusting the launch result: without a running monitor nothing is
  // posted.
  if (!workspace.isRunning(kAGMonitorBundleId)) return;
  AG_LOG("main app will post scriptPermissionWillGrantingNotification");
  auto alive = lifetime_.guard();
  std::weak_ptr<AGAppServices> services = services_;
  // The delegate and the services must both still exist after the half second, otherwise the post
  // is skipped.
  Queue::main().after(platform::clock::seconds(0.5), [alive, services] {
    auto s = services.lock();
    if (!alive || !s) return;
    if (auto posted = s->distributedCenter().post(kAGDidScriptGrantingNotification); !posted)
      AG_LOG("post %s error = %@", kAGDidScriptGrantingNotification, posted.error());
    AG_LOG("main app did post scriptPermissionWillGrantingNotification");
  });
}

void AppDelegate::updateMenuItemOnClick() {
  auto& workspace = services_->workspace();
  if (workspace.isRunning(kAGUpdaterBundleId)) {
    // A running updater gets the same value as a message that a fresh one gets as its launch
    // argument, so a second copy is not started.
    services_->sendMessage(platform::Value(kAGUpdateAppRuningAppUpgrade), kAGMsgOpenUpdater, kAGNodeApp);
    return;
  }
  platform::app::LaunchConfiguration configuration;
  configuration.arguments = {kAGUpdateAppRuningAppUpgrade};
  configuration.options = platform::app::kLaunchAsync;
  auto launched = workspace.launchApplicationAtPath(AGUpdaterBundlePath(), configuration);
  if (!launched) AG_LOG("error = %@", launched.error());
}

void AppDelegate::openMonitor() { services_->launchAppWithBundleId(kAGMonitorBundleId, AGMonitorBundlePath(), {}); }

void AppDelegate::collectLogMenuOnClick() {
  std::string home = services_->homeDirectory();
  services_->sendMessage(platform::Value(home), kAGMsgCollectLogs, kAGNodeApp);
  auto alive = lifetime_.guard();
  std::weak_ptr<AGAppServices> services = services_;
  // The delay is fixed and does not wait for an answer to the message, so the folder may open
  // before the logs are complete. home is copied, so the folder belongs to the same home that was
  // sent.
  Queue::main().after(platform::clock::seconds(0.3), [alive, services, home] {
    auto s = services.lock();
    if (!alive || !s) return;
    AG_LOG("logFolderPath: %@", AGLogCollectionFolder(home));
    if (auto opened = s->workspace().openFile(AGCachesFolder(home), "Finder"); !opened)
      AG_LOG("error = %@", opened.error());
  });
}

void AppDelegate::createConfigDirectory() {
  std::string path = platform::root::inHome(services_->homeDirectory(), "Library/Application Support/com.veltrano.Aegiron/config");
  if (auto made = platform::fs::createDirectories(path); !made) AG_LOG("error = %@", made.error());
}

void AppDelegate::closeApp() {
  if (auto posted = services_->distributedCenter().post(kAGMonitorNeedExitNotify); !posted)
    AG_LOG("post %s error = %@", kAGMonitorNeedExitNotify, posted.error());
  std::weak_ptr<AGAppServices> services = services_;
  // The application ends half a second later even if the post failed. The block needs only the
  // services, so it also works when this delegate is already gone.
  Queue::main().after(platform::clock::seconds(0.5), [services] {
    if (auto s = services.lock()) s->terminate();
  });
}
