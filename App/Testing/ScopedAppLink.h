// The application's link to the daemon in a test of its windows: the application's XPC manager
// installed as the shared one and the shared framework's sender routed through it, both undone when
// it goes. Hold one after the test's daemon and before the windows.
#pragma once

#include <memory>

#include "App/Xpc/AGMainXpcBiz.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"

class ScopedAppLink {
 public:
  ScopedAppLink() {
    AGMainXpcManager::installSharedManager(std::make_shared<AGMainXpcManager>(AGMainXpcManager::Options{}));
    AGXpcManager::sharedManager().setTransport([](const platform::Value& payload, uint64_t id, uint64_t from) {
      AGMainXpcBiz::sendMessageData(payload, id, from);
    });
  }
  ~ScopedAppLink() {
    AGXpcManager::sharedManager().setTransport(nullptr);
    AGMainXpcManager::installSharedManager(nullptr);
  }
  ScopedAppLink(const ScopedAppLink&) = delete;
  ScopedAppLink& operator=(const ScopedAppLink&) = delete;
};
