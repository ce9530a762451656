#include "App/Standin/AGPCMMainManager.h"
#include "platform/log/Log.h"

AGPCMMainManager& AGPCMMainManager::sharedManager() {
  static AGPCMMainManager* manager = new AGPCMMainManager();
  return *manager;
}

void AGPCMMainManager::initialize() { reportDeviceInfo(); }

void AGPCMMainManager::reportDeviceInfo() {
  ++reports_;
  AG_LOG("report device info");
}
