// What the parental-control window's tests share: one root, console user, test back end and master
// centre for the whole program (the channel configured the way the application configures it, so
// the QR images come from the back end over HTTPS), and a fixture per test that records what the
// application sends to the monitor, answers as the monitor would (on a thread of its own, as the
// daemon connection delivers), records the desktop's openings and starts from the mode off.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/ParentalControlMode/AGPCMWindowController.h"
#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "App/Testing/ChannelSettings.h"
#include "App/Testing/LogWaiter.h"
#include "Tools/AGPelagon/ZULPelagonInitialize.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "frameworks/AGCommon/UI/AGWindowActivity.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/app/ConsoleUser.h"
#include "platform/app/RecordingWorkspace.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/testing/TempFolder.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace pcmwindowtest {

using namespace platform::app::testing;

class ChannelEnvironment : public ::testing::Environment {
 public:
  static ChannelEnvironment*& instance() {
    static ChannelEnvironment* e = nullptr;
    return e;
  }
  platform::testing::TempDir rootDir, serverDir;
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::unique_ptr<platform::app::ScopedConsoleUser> user;
  std::unique_ptr<backend::BackendServer> server;

  void SetUp() override {
    instance() = this;
    root = std::make_unique<platform::root::ScopedRoot>(rootDir.path());
    user = std::make_unique<platform::app::ScopedConsoleUser>("demo");
    std::filesystem::create_directories(platform::root::under(rootDir.path(), "/Users/demo/Library"));
    channeltest::network();
    auto started = backend::BackendServer::start(backend::buildOptions(serverDir.path()));
    ASSERT_TRUE(started) << started.error().description();
    server = std::move(started.value());
    std::string settings = rootDir.path() + "/channel.plist";
    ASSERT_TRUE(platform::plist::writeFile(settings, platform::Value(channelSettingsFor(*server)), platform::plist::Format::Xml));
    ZULPelagonInitializeOptions init;
    init.bundlePath = platform::root::under(rootDir.path(), "/Applications/Aegiron.app");
    init.settingsPath = settings;
    auto status = ZULPelagonInitialize(init);
    ASSERT_TRUE(status) << status.error().description();
    ASSERT_TRUE(waitUntil(
        [] {
          auto guid = ZULPelagonCenter::masterCenter()->GUID();
          return guid && !guid->empty();
        },
        20000))
        << "no GUID";
  }
  void TearDown() override {
    processEvents();
    server.reset();
    user.reset();
    root.reset();
  }
};

// One environment for the whole program, whichever of its sources registers it first: a second
// one would make a second root while the first root's sockets stay in use.
inline ::testing::Environment* const kChannelEnvironment = ::testing::AddGlobalTestEnvironment(new ChannelEnvironment);

struct Sent {
  uint64_t id;
  platform::Value payload;
};

class PCMWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ChannelEnvironment::instance() && ChannelEnvironment::instance()->server);
    previousWorkspace = platform::app::AppWorkspace::setShared(&workspace);
    AGToastRecorder::reset();
    AGWindowActivity::reset();
    ASSERT_TRUE(AGPCMCommonManager().setState(false, std::nullopt));
    AGXpcManager::sharedManager().setTransport([this](const platform::Value& payload, uint64_t id, uint64_t) {
      std::lock_guard lock(mu);
      sent.push_back({id, payload});
    });
    server().post("/knobs/clear");
  }
  void TearDown() override {
    pcm.reset();
    settle();
    AGXpcManager::sharedManager().setTransport({});
    platform::app::AppWorkspace::setShared(previousWorkspace);
  }

  backend::BackendServer& server() { return *ChannelEnvironment::instance()->server; }
  std::string guid() { return ZULPelagonCenter::masterCenter()->GUID().value_or(""); }

  // The parental-control window, opened as the header opens it (centred on a main window's centre).
  AGPCMWindowController& open() {
    pcm = std::make_unique<AGPCMWindowController>(QPoint(640, 400));
    pcm->showWindow();
    EXPECT_TRUE(showAndWait(pcm->window()));
    return *pcm;
  }
  template <class T>
  T* content() {
    return pcm ? qobject_cast<T*>(pcm->contentViewController()) : nullptr;
  }

  // Payloads the application sent with id, in order.
  std::vector<platform::Value> sentWithId(uint64_t id) {
    std::lock_guard lock(mu);
    std::vector<platform::Value> out;
    for (auto& s : sent)
      if (s.id == id) out.push_back(s.payload);
    return out;
  }
  // The monitor's answer, delivered the way the daemon connection delivers it, then the main
  // queue's work it caused.
  void answer(uint64_t id, const platform::Value& payload) {
    std::thread t([&] { AGPCMMainManager::sharedManager().didReceiveMessageId(id, payload, kAGNodeMonitor); });
    t.join();
    settle();
  }
  // Runs what waits on the main queue and the event loop, objects let go later included.
  static void settle() {
    processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    processEvents();
  }
  // Clicks a button and lets what it started on the main queue run.
  void click(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton);
    settle();
  }
  // A drag on a window's background, from a point of its content to that point moved by delta.
  void drag(QWidget* window, QPoint from, QPoint delta) {
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    QTest::mouseMove(window, from + delta);
    QTest::mouseRelease(window, Qt::LeftButton, {}, from + delta);
    settle();
  }
  // The toasts shown since the test began.
  static const std::vector<AGToastRecord>& toasts() { return AGToastRecorder::records(); }

  platform::app::RecordingWorkspace workspace;
  platform::app::AppWorkspace* previousWorkspace = nullptr;
  std::mutex mu;
  std::vector<Sent> sent;
  LogWaiter log;
  std::unique_ptr<AGPCMWindowController> pcm;
};

}  // namespace pcmwindowtest
