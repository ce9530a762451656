// The parental-control bridge through the real daemon to the monitor stand-in, under a temporary
// root: the application's side (a signed build of its daemon client and AGPCMMainManager with a
// test driver) asks, the daemon relays, the monitor answers from its state, and every answer
// reaches the completion of its id on its thread; the monitor's bind polling asks the test back
// end about the device.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"
#include "tests/integration/DaemonFixture.h"

namespace fs = std::filesystem;
using integration::DaemonFixture;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr const char* kMonitorBundle = "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app";

class PCMDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.startDaemon());
    std::string monitorExe;
    ASSERT_NO_THROW(monitorExe = fx.installBundle(kMonitorBundle, "com.veltrano.Aegiron.monitor", "AGMonitor",
                                                  AG_MONITOR_EXECUTABLE));
    integration::LogWatcher record(peer::recordPathFor("AGMonitor"));
    platform::proc::SpawnOptions options;
    options.path = monitorExe;
    options.argv = {monitorExe, "AGAppRunningNormal"};
    options.environment = fx.environment();
    options.environment->push_back("AEGIRON_CONSOLE_USER=demo");
    options.stdinMode = platform::proc::Stdio::Null;
    auto child = platform::proc::Child::spawn(std::move(options));
    ASSERT_TRUE(child);
    monitor = child.value();
    ASSERT_TRUE(record.waitForLine("daemon OK"));

    std::string exe;
    ASSERT_NO_THROW(exe = fx.installBundle("/Applications/Aegiron.app", "com.veltrano.Aegiron", "Aegiron",
                                           AG_PCM_PROBE_EXECUTABLE));
    platform::proc::SpawnOptions app;
    app.path = exe;
    app.argv = {exe};
    app.environment = fx.environment();
    app.environment->push_back("AEGIRON_CONSOLE_USER=demo");
    app.stdinMode = platform::proc::Stdio::Pipe;
    app.stdoutMode = platform::proc::Stdio::Pipe;
    auto spawned = platform::proc::Child::spawn(std::move(app));
    ASSERT_TRUE(spawned);
    probe = std::make_unique<integration::ClientProcess>(spawned.value(), exe);
    ASSERT_TRUE(probe->waitForLine("ready"));
  }
  void TearDown() override {
    probe.reset();
    if (monitor && monitor->isRunning()) {
      monitor->terminate();
      monitor->waitForExit();
    }
  }
  // A test command to the monitor, done once the monitor recorded it.
  void monitorCommand(Dictionary info) {
    integration::LogWatcher record(peer::recordPathFor("AGMonitor"));
    size_t before = record.messages().size();
    std::string name = *info["command"].asString();
    ASSERT_TRUE(platform::notify::DistributedNotificationCenter::defaultCenter().post(
        peer::commandNotificationFor("AGMonitor"), {}, info));
    ASSERT_TRUE(record.waitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i] == "command " + name) return true;
      return false;
    }));
  }
  void script(const Dictionary& s) { ASSERT_TRUE(peer::writeScript("AGMonitor", s)); }
  // The driver's answer line for a command.
  std::string ask(const std::string& command, const std::string& done) {
    auto line = probe->ask(command, done);
    return line ? *line : "no answer to " + command;
  }
  // Hands a command to the driver without waiting for anything.
  void tell(const std::string& command) { probe->ask(command, "\x01", std::chrono::milliseconds(0)); }
  // A round trip through the whole path, after which every earlier answer has been printed.
  void roundTrip() { EXPECT_EQ(ask("interval", "done 703"), "done 703 xpc 0"); }
  bool printed(const std::string& prefix) { return bool(probe->waitForLine(prefix, std::chrono::milliseconds(0))); }

  DaemonFixture fx;
  std::shared_ptr<platform::proc::Child> monitor;
  std::unique_ptr<integration::ClientProcess> probe;
};

}  // namespace

TEST_F(PCMDaemonTest, EveryAnswerReachesTheCompletionOfItsIdOnItsThread) {
  monitorCommand(Dictionary{{"command", "restInterval"}, {"seconds", int64_t(2700)}});
  monitorCommand(Dictionary{{"command", "usage"}, {"seconds", int64_t(3600)}});
  monitorCommand(Dictionary{{"command", "filtered"}, {"count", uint64_t(2)}});

  EXPECT_EQ(ask("filter 1", "done 700"), "done 700 main none");
  EXPECT_EQ(ask("status", "done 701"), "done 701 xpc 1 1 2");
  std::string usage = ask("usage week", "done 702");
  EXPECT_EQ(usage.rfind("done 702 xpc week ", 0), 0u) << usage;
  EXPECT_NE(usage.find(agdate::dornDateString3(platform::Date::now()) + "=3600"), std::string::npos)
      << "the monitor keys the day as the application does: " << usage;
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '='), 7);
  EXPECT_EQ(ask("interval", "done 703"), "done 703 xpc 2700");

  // An activation the monitor refuses: the error object reaches the completion on the main queue.
  script(Dictionary{{"700", Value(Dictionary{{"error", Value(Dictionary{{"domain", "NEFilterErrorDomain"}, {"code", 5}})}})}});
  EXPECT_EQ(ask("filter 1", "done 700"), "done 700 main NEFilterErrorDomain 5");
}

TEST_F(PCMDaemonTest, TheBindPollAnswersOnceTheBackEndSaysTheDeviceIsBoundAndNoAfterItsTimeOut) {
  platform::testing::TempDir serverDir;
  auto started = backend::BackendServer::start(backend::buildOptions(serverDir.path()));
  ASSERT_TRUE(started) << started.error().description();
  auto& server = *started.value();
  script(Dictionary{{"bindPoll", Value(Dictionary{{"backend", server.controlAddress()},
                                                  {"guid", "GUID-PCM-1"},
                                                  {"interval", 0.1},
                                                  {"timeout", 60.0}})}});
  tell("poll 1");  // nothing is bound yet
  roundTrip();
  EXPECT_FALSE(printed("done 704"));
  ASSERT_EQ(server.post("/seed", R"({"unions":[{"unionId":"U-9","nickName":"妈妈","childName":"小明"}],)"
                                 R"("bindings":[{"guid":"GUID-PCM-1","unionId":"U-9"}]})").status, 200);
  EXPECT_EQ(probe->waitForLine("done 704"), "done 704 xpc 1");
  AGPCMCommonManager state;
  EXPECT_TRUE(state.isEnabled());
  ASSERT_TRUE(state.currentBindInfo());
  EXPECT_EQ(state.currentBindInfo()->unionID, "U-9");
  EXPECT_EQ(state.currentBindInfo()->childName, "小明");

  // The guardian unbinds while polling follows the binding: the mode ends.
  ASSERT_EQ(server.post("/seed", R"({"bindings":[{"guid":"GUID-PCM-1","unionId":""}]})").status, 200);
  EXPECT_TRUE(platform::testing::eventually([&] {
    if (!state.isEnabled()) return true;
    roundTrip();
    return !state.isEnabled();
  }, integration::kWait)) << "the mode did not end";

  // No binding within the time-out: NO.
  script(Dictionary{{"bindPoll", Value(Dictionary{{"backend", server.controlAddress()},
                                                  {"guid", "GUID-PCM-2"},
                                                  {"interval", 0.1},
                                                  {"timeout", 0.5}})}});
  EXPECT_EQ(ask("poll 1", "done 704"), "done 704 xpc 0");
}

TEST_F(PCMDaemonTest, OneSlotPerIdAndAnEmptyStatusAnswerEmptiesItsSlot) {
  // Two usage requests before any answer: the first answer calls the second completion, the
  // second answer calls nothing.
  script(Dictionary{{"silent", Value(platform::Array{Value(702)})}});
  tell("usage first");
  tell("usage second");
  roundTrip();
  script(Dictionary{});
  monitorCommand(Dictionary{{"command", "send"}, {"id", 702}, {"payload", Value(Dictionary{{"d", int64_t(1)}})}});
  monitorCommand(Dictionary{{"command", "send"}, {"id", 702}, {"payload", Value(Dictionary{{"d", int64_t(2)}})}});
  EXPECT_TRUE(probe->waitForMessage(702));
  EXPECT_TRUE(probe->waitForMessage(702));
  roundTrip();
  EXPECT_FALSE(printed("done 702 xpc first"));
  EXPECT_TRUE(printed("done 702 xpc second d=1"));
  EXPECT_FALSE(printed("done 702"));

  // "xpc_empty_message" for 701 empties the slot without a call: a later status calls nothing.
  script(Dictionary{{"701", Value(Dictionary{{"reply", "xpc_empty_message"}})}});
  tell("status");
  EXPECT_TRUE(probe->waitForMessage(701));
  script(Dictionary{});
  monitorCommand(Dictionary{{"command", "send"}, {"id", 701}, {"payload", Value(Dictionary{{"isEnabled", true}})}});
  EXPECT_TRUE(probe->waitForMessage(701));
  roundTrip();
  EXPECT_FALSE(printed("done 701"));
  EXPECT_EQ(ask("status", "done 701"), "done 701 xpc 1 0 0");

  // A 704 without a completion empties the slot: the monitor's YES calls nothing.
  script(Dictionary{{"704", Value(Dictionary{{"after", 0.05}, {"reply", true}})}});
  tell("poll 1");
  tell("poll 1 none");
  EXPECT_TRUE(probe->waitForMessage(704));
  roundTrip();
  EXPECT_FALSE(printed("done 704"));
}
