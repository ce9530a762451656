// The fixture of the application's delegate tests: a temporary root, the recording services, the
// daemon link installed as start-up does, and the delegate they launch.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "App/Main/AppDelegate.h"
#include "App/Testing/ScopedAppLink.h"
#include "App/tests/main/RecordingServices.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

class AppTestRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    dir = tmp.path();
    root = std::make_unique<platform::root::ScopedRoot>(dir);
    services = std::make_shared<RecordingServices>(dir);
    link.emplace();
  }
  void TearDown() override {
    delegate.reset();
    services.reset();
    link.reset();
    root.reset();
  }
  // A new delegate of the current services through both launch callbacks.
  AppDelegate& launch() {
    delegate = std::make_unique<AppDelegate>(services);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }

  platform::testing::TempDir tmp;
  std::string dir;
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::optional<ScopedAppLink> link;  // the pages' daemon link, under the root
  std::shared_ptr<RecordingServices> services;
  std::unique_ptr<AppDelegate> delegate;
};
