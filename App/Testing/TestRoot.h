// The environment of a GUI test of the application: a temporary root (platform/root), a console
// user "demo" under it, and a recording desktop installed as the shared workspace, all undone when
// it goes. Hold one as the first member of a fixture.
#pragma once

#include <memory>
#include <string>

#include "platform/app/ConsoleUser.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/fs/tests/TempDir.h"
#include "platform/root/Root.h"

class TestRoot {
 public:
  TestRoot()
      : root_(std::make_unique<platform::root::ScopedRoot>(tmp_.path())),
        user_(std::make_unique<platform::app::ScopedConsoleUser>("demo")),
        previous_(platform::app::AppWorkspace::setShared(&workspace)) {}
  ~TestRoot() {
    platform::app::AppWorkspace::setShared(previous_);
    user_.reset();
    root_.reset();
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return tmp_.path(); }
  platform::app::RecordingWorkspace workspace;

 private:
  platform::fs::testing::TempDir tmp_;
  std::unique_ptr<platform::root::ScopedRoot> root_;
  std::unique_ptr<platform::app::ScopedConsoleUser> user_;
  platform::app::AppWorkspace* previous_;
};
