// The application's link to the daemon in a test of its windows: the application's XPC manager
// installed as the shared one, a link state of its own (AGDaemonLink, no background retry unless
// the test sets a tester) and the shared framework's sender routed through the manager, all undone
// when it goes. Hold one after the test's daemon and before the windows.
#pragma once

#include <memory>

#include "App/Xpc/AGDaemonLink.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"

class ScopedAppLink {
 public:
  ScopedAppLink() {
    AGDaemonLink::installShared(std::make_shared<AGDaemonLink>());
    AGMainXpcManager::installSharedManager(std::make_shared<AGMainXpcManager>(AGMainXpcManager::Options{}));
    AGXpcManager::sharedManager().setTransport([](const platform::Value& payload, uint64_t id, uint64_t from) {
      AGMainXpcBiz::sendMessageData(payload, id, from);
    });
  }
  ~ScopedAppLink() {
    AGXpcManager::sharedManager().setTransport(nullptr);
    AGMainXpcManager::installSharedManager(nullptr);
    AGDaemonLink::installShared(nullptr);
  }
  ScopedAppLink(const ScopedAppLink&) = delete;
  ScopedAppLink& operator=(const ScopedAppLink&) = delete;
};
