// The environment of a GUI test of the application: a temporary root (platform/root), a console
// user "demo" under it, and a recording desktop installed as the shared workspace, all undone when
// it goes. The back end's version queries go to a closed loopback port (they fail at once) unless
// the test points them at its own server (setVersionQueryAddress). Hold one as the first member of
// a fixture.
#pragma once

#include <memory>
#include <string>

#include "frameworks/AGCommon/Client/AGSharedState.h"
#include "platform/app/ConsoleUser.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

class TestRoot {
 public:
  TestRoot()
      : root_(std::make_unique<platform::root::ScopedRoot>(tmp_.path())),
        user_(std::make_unique<platform::app::ScopedConsoleUser>("demo")),
        previous_(platform::app::AppWorkspace::setShared(&workspace)) {
    setVersionQueryAddress("http://127.0.0.1:1/version");
  }
  ~TestRoot() {
    platform::app::AppWorkspace::setShared(previous_);
    user_.reset();
    root_.reset();
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return tmp_.path(); }
  static void setVersionQueryAddress(const std::string& address) {
    (void)agstate::update(agstate::deviceStatePath(), [&](platform::Dictionary& state) {
      const platform::Dictionary* old = state["Update"].asDictionary();
      platform::Dictionary fields = old ? *old : platform::Dictionary{};
      fields.set(platform::Value("versionQueryUrl"), platform::Value(address));
      state.set(platform::Value("Update"), platform::Value(fields));
    });
  }
  platform::app::RecordingWorkspace workspace;

 private:
  platform::testing::TempDir tmp_;
  std::unique_ptr<platform::root::ScopedRoot> root_;
  std::unique_ptr<platform::app::ScopedConsoleUser> user_;
  platform::app::AppWorkspace* previous_;
};
