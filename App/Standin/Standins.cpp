#include <atomic>
#include <mutex>

#include "App/Standin/AGPCMMainManager.h"
#include "App/Standin/DornProfileServer.h"
#include "App/Standin/Fennic.h"
#include "App/Standin/ZULPelagonCenter.h"
#include "platform/app/ConsoleUser.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace {
std::mutex fennicMutex;
bool fennicStarted = false;
std::string fennicAppId;
}  // namespace

void Fennic::startWithAppId(const std::string& appId) {
  std::lock_guard lock(fennicMutex);
  fennicStarted = true;
  fennicAppId = appId;
  AG_LOG("crash reporting started");
}

bool Fennic::started() {
  std::lock_guard lock(fennicMutex);
  return fennicStarted;
}

std::string Fennic::appId() {
  std::lock_guard lock(fennicMutex);
  return fennicAppId;
}

DornProfileServer& DornProfileServer::defaultServer() {
  static DornProfileServer* server = new DornProfileServer();
  return *server;
}

void DornProfileServer::reportProfile() {
  ++reports_;
  AG_LOG("device profile report queued");
}

ZULPelagonCenter& ZULPelagonCenter::masterCenter() {
  static ZULPelagonCenter* center = new ZULPelagonCenter();
  return *center;
}

std::string ZULPelagonCenter::GUID() const {
  auto suite = platform::defaults::UserDefaults::suite(kAGApplicationGroup, platform::app::consoleUserName());
  return suite->string("GUID").value_or("");
}

AGPCMMainManager& AGPCMMainManager::sharedManager() {
  static AGPCMMainManager* manager = new AGPCMMainManager();
  return *manager;
}

void AGPCMMainManager::initialize() { reportDeviceInfo(); }

void AGPCMMainManager::reportDeviceInfo() {
  ++reports_;
  AG_LOG("report device info");
}
