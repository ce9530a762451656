#include "App/Main/AGAppServices.h"

#include <QApplication>

#include "App/Main/AGMainWindowController.h"
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "App/Standin/DornProfileServer.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "crashreport/fennic/Fennic.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"
#include "frameworks/AGCommon/AGReport.h"
#include "frameworks/AGCommon/Client/AGLocalConfig.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "platform/app/ConsoleUser.h"
#include "platform/app/qt/QtAppearance.h"
#include "platform/log/Log.h"

AGAppServices::~AGAppServices() = default;

void AGAppServices::startCrashReporting(const std::string& appId) { fennic::Fennic::startWithAppId(appId); }
void AGAppServices::reportProfile() { DornProfileServer::defaultServer().reportProfile(); }
void AGAppServices::reportInitialize() { AGReport::initialize(); }
void AGAppServices::reportUninitialize() { AGReport::uninitialize(); }
void AGAppServices::reportButtonClick(int64_t eventId) { AGReport::reportButtonClick(eventId); }

void AGAppServices::sendMessage(const platform::Value& payload, uint64_t messageId, uint64_t fromClient) {
  AGXpcManager::sharedManager().sendMessageData(payload, messageId, fromClient);
}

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
  if (!AGMainXpcManager::sharedManager().drainQueue(platform::clock::seconds(2)))
    AG_LOG("messages still waiting for the daemon at exit");
}

std::string AGAppServices::homeDirectory() { return getUserHomePath(); }
std::optional<std::string> AGAppServices::userHomeDir() { return AGAppRunningUtil::sharedInstance().userHomeDir(); }
void AGAppServices::loadLocalConfig() { (void)AGLocalConfig::getInstance(); }
void AGAppServices::setPinCode(const std::string& code) { AGLocalConfig::getInstance().setPinCodeStr(code); }

std::shared_ptr<platform::defaults::UserDefaults> AGAppServices::userDefaults() {
  return platform::defaults::UserDefaults::forUser("com.veltrano.Aegiron", platform::app::consoleUserName());
}

bool AGAppServices::launchAppWithBundleId(const std::string& bundleId, const std::string& path,
                                          const std::vector<std::string>& configuration) {
  return AGAppRunningUtil::sharedInstance().launchAppWithBundleId(bundleId, path, configuration);
}

void AGAppServices::applyLightAppearance() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) platform::app::QtAppearance::applyLight(*app);
}

platform::app::AppWorkspace& AGAppServices::workspace() { return platform::app::AppWorkspace::shared(); }
void AGAppServices::activateApplication() { agActivateApplication(); }
void AGAppServices::terminate() { QCoreApplication::quit(); }

std::string AGAppServices::channelGUID() { return ZULPelagonCenter::masterCenter()->GUID().value_or(""); }
// The channel is configured for the release environment.
bool AGAppServices::channelIsReleaseEnv() { return true; }
void AGAppServices::pcmInitialize() { AGPCMMainManager::sharedManager().initialize(); }
void AGAppServices::pcmReportDeviceInfo() { AGPCMMainManager::sharedManager().reportDeviceInfo(); }

platform::notify::DistributedNotificationCenter& AGAppServices::distributedCenter() {
  return platform::notify::DistributedNotificationCenter::defaultCenter();
}
platform::notify::NotificationCenter& AGAppServices::localCenter() {
  return platform::notify::NotificationCenter::defaultCenter();
}

std::unique_ptr<AGMainWindowController> AGAppServices::createMainWindowController() {
  return std::make_unique<AGMainWindowController>();
}
