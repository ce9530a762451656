// The application's link to the daemon as its composition root builds it, once: the link state
// (AGDaemonLink) and the XPC manager reporting to it, which connects to the daemon when built.
//
// install() makes them the instances the pages and the senders reach by their class
// (AGDaemonLink::shared(), AGMainXpcManager::sharedManager()) and routes the shared framework's
// sender (AGXpcManager) through the manager, so its envelopes travel on the same connection and
// serial queue as the manager's own; uninstall() undoes all three.
//
// Thread-safety: install() and uninstall() from one thread, before the senders start and after
// they stopped.
#pragma once

#include <memory>

#include "App/Xpc/AGDaemonLink.h"
#include "App/Xpc/AGMainXpcManager.h"

struct AGAppLink {
  // Builds the link and the manager with options (its daemonLink is the new link).
  static AGAppLink make(AGMainXpcManager::Options options = {});

  void install() const;
  static void uninstall();

  std::shared_ptr<AGDaemonLink> daemonLink;
  std::shared_ptr<AGMainXpcManager> manager;
};
