/*
 * Carries out the calls of start-up, menu and termination by passing them on to shared managers,
 * the channel, the crash SDK and Qt. The class keeps no data of its own: each call fetches the
 * shared object it needs, so any state lives there and two instances would act on the same things.
 * A few members do more than forward: the connection test turns a reply into a bool, the
 * environment switch applies a choice and then stores it, and the font read started by
 * prepareFonts() is waited for in createMainWindowController().
 */
#include "App/Main/AGAppServices.h"

#include <QApplication>

#include "App/Main/AGMainWindowController.h"
#include "App/Main/AGDevelopSettings.h"
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "Tools/AGPelagon/ZULPelagonCenterAGHelper.h"
#include "Tools/AGPelagon/ZULPelagonInitialize.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/HyloProfile/DornProfileServer.h"
#include "crashreport/fennic/Fennic.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/Client/AGLocalConfig.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/app/ConsoleUser.h"
#include "platform/app/qt/FontConfiguration.h"
#include "platform/app/qt/QtAppearance.h"
#include "platform/log/Log.h"
#include "platform/net/UrlSession/TransferLibrary.h"

// Defined here as the first virtual that is not inline, which on the usual Linux ABI puts the
// class's vtable in this one object file.
AGAppServices::~AGAppServices() = default;

void AGAppServices::loadNetworking() { platform::net::preloadTransferLibrary(); }

void AGAppServices::installCrashCapture() { fennic::Fennic::installCrashCapture(); }
void AGAppServices::startCrashReporting(const std::string& appId) { fennic::Fennic::startWithAppId(appId); }
void AGAppServices::reportProfile() { DornProfileServer::defaultServer()->reportProfile(); }
void AGAppServices::reportInitialize() { AGReport::initialize(); }
void AGAppServices::reportUninitialize() { AGReport::uninitialize(); }
void AGAppServices::reportButtonClick(int64_t eventId) { AGReport::reportButtonClick(eventId); }

void AGAppServices::sendMessage(const platform::Value& payload, uint64_t messageId, uint64_t fromClient) {
  AGXpcManager::sharedManager().sendMessageData(payload, messageId, fromClient);
}

// Asks for a new daemon connection before testing, so the result speaks for the link as it is now
// and not for an older connection. It is true only when a reply of exactly "OK" has set the flag
// by the time of the return; another text, or no reply, gives false. AGAppMain hands this to the
// daemon link as its tester.
bool AGAppServices::runConnectionTest() {
  AGMainXpcManager::sharedManager().connectToDaemon();
  bool passed = false;
  AGMainXpcBiz::testConnectionWithReply([&](const std::string& reply) {
    AG_LOG("replyString = %@", reply);
    passed = reply == "OK";
  });
  return passed;
}

void AGAppServices::flushDaemonLink() {
  // Blocks the caller for at most two seconds. Running out of time is logged and nothing more, so
  // a daemon that does not answer cannot hold up the exit any longer.
  if (!AGMainXpcManager::sharedManager().drainQueue(platform::clock::seconds(2)))
    AG_LOG("messages still waiting for the daemon at exit");
}

std::string AGAppServices::homeDirectory() { return getUserHomePath(); }
std::optional<std::string> AGAppServices::userHomeDir() { return AGAppRunningUtil::sharedInstance().userHomeDir(); }
// Only the call counts here, its result is dropped on purpose; setPinCode() goes to the same
// instance.
void AGAppServices::loadLocalConfig() { (void)AGLocalConfig::getInstance(); }
void AGAppServices::setPinCode(const std::string& code) { AGLocalConfig::getInstance().setPinCodeStr(code); }

std::shared_ptr<platform::defaults::UserDefaults> AGAppServices::userDefaults() {
  // The settings belong to the console user's name, asked for on each call, and not to the account
  // the process happens to run under. Callers check the pointer before they use it.
  return platform::defaults::UserDefaults::forUser("com.veltrano.Aegiron", platform::app::consoleUserName());
}

bool AGAppServices::launchAppWithBundleId(const std::string& bundleId, const std::string& path,
                                          const std::vector<std::string>& configuration) {
  return AGAppRunningUtil::sharedInstance().launchAppWithBundleId(bundleId, path, configuration);
}

void AGAppServices::applyLightAppearance() {
  // The cast gives null when there is no application object yet, or only a QCoreApplication
  // without widgets; the call then does nothing.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) platform::app::QtAppearance::applyLight(*app);
}

platform::app::AppWorkspace& AGAppServices::workspace() { return platform::app::AppWorkspace::shared(); }
void AGAppServices::activateApplication() { agActivateApplication(); }
// Makes the event loop return, so AGAppMain goes on with its teardown after exec(); the process
// does not end at this call.
void AGAppServices::terminate() { QCoreApplication::quit(); }

// A missing GUID becomes an empty string, so callers test for empty and not for an optional.
std::string AGAppServices::channelGUID() { return ZULPelagonCenter::masterCenter()->GUID().value_or(""); }
bool AGAppServices::channelIsReleaseEnv() { return ZULPelagonCenterAGHelper::ag_isReleaseEnv(); }

bool AGAppServices::developMenuEnabled() { return AGDevelopMenuEnabled(userDefaults().get()); }

std::vector<std::string> AGAppServices::channelEnvironments() {
  std::vector<std::string> out;
  for (ZULPelagonEnvironment env : ZULPelagonAvailableEnvironments()) out.emplace_back(ZULPelagonEnvironmentName(env));
  return out;
}

std::string AGAppServices::currentChannelEnvironment() {
  auto env = ZULPelagonCurrentEnvironment();
  // Empty when no environment is in use, which a caller must tell apart from a real name.
  return env ? std::string(ZULPelagonEnvironmentName(*env)) : std::string();
}

// Resolves the name, switches, then stores, in that order: an unknown name or a failed switch
// returns its error before anything is written, so the next start does not pick up a choice that
// never took effect. Without a settings store the switch still counts as a success but is not
// remembered. A failed write is returned as an error although the running channel has already
// switched.
platform::Status AGAppServices::switchChannelEnvironment(const std::string& name) {
  auto env = ZULPelagonEnvironmentNamed(name);
  if (!env) return platform::Error::withDescription("AGDevelopMenuErrorDomain", 1, "no channel environment " + name);
  if (auto switched = ZULPelagonSwitchEnvironment(*env, ZULPelagonCenter::masterCenter().get()); !switched) return switched;
  if (auto defaults = userDefaults()) return defaults->set(kAGChannelEnvironmentKey, platform::Value(name));
  return platform::Status::success();
}
void AGAppServices::pcmInitialize() { AGPCMMainManager::sharedManager().initialize(); }
void AGAppServices::pcmReportDeviceInfo() { AGPCMMainManager::sharedManager().reportDeviceInfo(); }

platform::notify::DistributedNotificationCenter& AGAppServices::distributedCenter() {
  return platform::notify::DistributedNotificationCenter::defaultCenter();
}
platform::notify::NotificationCenter& AGAppServices::localCenter() {
  return platform::notify::NotificationCenter::defaultCenter();
}

// Starts the read and leaves the waiting to createMainWindowController(), so the work in between
// is not held up.
void AGAppServices::prepareFonts() { platform::app::readFontConfigurationAhead(); }

std::unique_ptr<AGMainWindowController> AGAppServices::createMainWindowController() {
  // Has to come before the constructor, which measures texts as it builds the window; if the read
  // is still going on, the main thread waits here.
  platform::app::waitForFontConfiguration();
  return std::make_unique<AGMainWindowController>();
}
