// The application's link to the daemon in a test: built and installed as the composition root
// does (AGAppLink: a link state of its own, no background retry unless the test sets a tester,
// the XPC manager reporting to it and the shared framework's sender routed through the manager).
// When it goes, the link installed before it is installed again (none: all is uninstalled). Hold
// one after the test's root and daemon and before the windows.
#pragma once

#include <utility>

#include "App/Xpc/AGAppLink.h"
#include "frameworks/AGCommon/AGInstalled.h"

class ScopedAppLink {
 public:
  explicit ScopedAppLink(AGMainXpcManager::Options options = {})
      : previous_{AGInstalled<AGDaemonLink>::ifInstalled(), AGInstalled<AGMainXpcManager>::ifInstalled()},
        link_(AGAppLink::make(std::move(options))) {
    link_.install();
  }
  ~ScopedAppLink() {
    if (previous_.manager && previous_.daemonLink) previous_.install();
    else AGAppLink::uninstall();
  }
  ScopedAppLink(const ScopedAppLink&) = delete;
  ScopedAppLink& operator=(const ScopedAppLink&) = delete;

  AGMainXpcManager& manager() const { return *link_.manager; }
  AGDaemonLink& daemonLink() const { return *link_.daemonLink; }

 private:
  AGAppLink previous_;
  AGAppLink link_;
};
