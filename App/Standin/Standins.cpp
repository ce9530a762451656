#include "App/Standin/AGPCMMainManager.h"
#include "App/Standin/DornProfileServer.h"
#include "platform/log/Log.h"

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
