#include <atomic>
#include <mutex>

#include "App/Standin/AGPCMMainManager.h"
#include "App/Standin/DornProfileServer.h"
#include "App/Standin/Fennic.h"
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

AGPCMMainManager& AGPCMMainManager::sharedManager() {
  static AGPCMMainManager* manager = new AGPCMMainManager();
  return *manager;
}

void AGPCMMainManager::initialize() { reportDeviceInfo(); }

void AGPCMMainManager::reportDeviceInfo() {
  ++reports_;
  AG_LOG("report device info");
}
