// The content filter as it runs: the real daemon, the service supervisor, the monitor's stand-in
// and the filter extension it activates on 700 YES, with real connections inside a private
// network (the whole test runs in a network namespace of its own).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "platform/testing/Descriptors.h"
#include "platform/netfilter/testing/PrivateNetwork.h"
#include "platform/netfilter/testing/Sockets.h"
#include "platform/proc/Command.h"
#include "platform/proc/ProcFs.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/Supervisor.h"
#include "tests/integration/SystemTestSupport.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using integration::Layout;
using integration::Supervisor;
using platform::Dictionary;
using platform::Value;
using namespace integration::system;

namespace {

constexpr const char* kExtensionLabel = "com.veltrano.Aegiron.monitor.AGNetworkFilterExtension";

size_t recordedCount(const std::string& text) {
  size_t n = 0;
  for (auto& l : peer::Recorder::lines("AGMonitor")) n += l.find(text) != std::string::npos;
  return n;
}

bool rulesInstalled() {
  auto r = platform::proc::runCommand({"iptables-save"}, std::chrono::milliseconds(20000));
  return r && r->standardOutput.find("AGFILTER") != std::string::npos;
}

uint64_t filterCount(integration::ClientProcess& app) {
  app.send(kAGMsgPCFilterStatus, Value(kAGEmptyMessage));
  auto status = app.waitForMessage(kAGMsgPCFilterStatus);
  EXPECT_TRUE(status);
  return status ? status->msgData["totalFilterCount"].uint64Value() : 0;
}

// The daemon, the supervisor and the monitor's stand-in (its risky host 127.0.0.2) running, and the
// application connected: start() switches the filter on with 700 YES.
struct FilterScene {
  DaemonFixture fx{Layout::InstalledBundle};
  Supervisor launchd{fx};
  std::shared_ptr<platform::proc::Child> monitor;
  std::unique_ptr<integration::ClientProcess> app;

  void start() {
    const std::string monitorExe =
        fx.path("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor");
    ASSERT_TRUE(stdfs::exists(fx.path("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app/Contents/"
                                      "Library/SystemExtensions/" + std::string(kExtensionLabel) +
                                      ".systemextension/Contents/MacOS/AGNetworkFilterExtension")));
    ASSERT_TRUE(launchd.start());
    ASSERT_TRUE(fx.startDaemon());
    ASSERT_TRUE(peer::writeScript("AGMonitor", Dictionary{{"filter", Value(Dictionary{{"riskyHosts",
                                                                                     Value(platform::Array{Value(
                                                                                         "127.0.0.2")})}})}})
                    .ok());
    monitor = spawn(fx.root(), monitorExe, {"AGAppRunningNormal"});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(waitUntil([] { return recordedCount("daemon OK") > 0; }));
    app = fx.startClient(ClientSpec::app());
    ASSERT_EQ(app->test(), "OK");
    // 700 YES: the monitor activates the extension through the supervisor and registers with it.
    app->send(kAGMsgPCFilterSwitch, Value(true));
    auto on = app->waitForMessage(kAGMsgPCFilterSwitch, std::chrono::seconds(60));
    ASSERT_TRUE(on);
    ASSERT_EQ(on->msgData, Value(kAGEmptyMessage)) << on->msgData.description();
  }
};

TEST(ContentFilter, RiskyHostsFailAtOnceOthersPassAndTheFilterFailsOpen) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2"), safe("127.0.0.3"), udp("127.0.0.2", SOCK_DGRAM);
  FilterScene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start());
  auto& fx = scene.fx;
  auto& launchd = scene.launchd;
  auto& monitor = scene.monitor;
  auto& app = scene.app;
  EXPECT_TRUE(launchd.jobPid(kExtensionLabel).value_or(0) > 0);
  EXPECT_TRUE(rulesInstalled());
  EXPECT_EQ(filterCount(*app), 0u);

  // A connect of this (unsigned) program to the risky host is reset at once and counted.
  auto dropped = netfilter_testing::connectTo("127.0.0.2", risky.port);
  EXPECT_EQ(dropped.error, ECONNREFUSED);
  EXPECT_EQ(dropped.retransmits, 0) << "the reset answered the first SYN";
  EXPECT_EQ(filterCount(*app), 1u);
  EXPECT_EQ(recordedCount("filter 127.0.0.2:" + std::to_string(risky.port) + " drop"), 1u);

  // Another host passes (asked, allowed).
  auto passed = netfilter_testing::connectTo("127.0.0.3", safe.port);
  EXPECT_EQ(passed.error, 0);
  if (passed.fd >= 0) ::close(passed.fd);
  EXPECT_EQ(recordedCount("filter 127.0.0.3:" + std::to_string(safe.port) + " allow"), 1u);

  // The product's own signed program passes, even to the risky host, without a question.
  const std::string product = fx.path("/opt/product/Aegiron");
  copyProgram(probeExecutable(), product);
  signAsMaker(product, "com.veltrano.Aegiron");
  size_t questions = recordedCount("filter ");
  auto probe = spawn(fx.root(), product, {"connect", "127.0.0.2", std::to_string(risky.port)});
  ASSERT_TRUE(probe);
  EXPECT_EQ(firstLine(*probe).rfind("connected", 0), 0u);
  probe->waitForExit();
  EXPECT_EQ(recordedCount("filter "), questions);
  // The same program unsigned is asked about, and refused.
  const std::string copy = fx.path("/opt/unsigned/Aegiron");
  copyProgram(probeExecutable(), copy);
  auto unsignedProbe = spawn(fx.root(), copy, {"connect", "127.0.0.2", std::to_string(risky.port)});
  ASSERT_TRUE(unsignedProbe);
  EXPECT_EQ(firstLine(*unsignedProbe).rfind("failed 111", 0), 0u);
  unsignedProbe->waitForExit();
  EXPECT_EQ(filterCount(*app), 2u);

  // UDP passes without a question.
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp.port);
  inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  EXPECT_EQ(::sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char b[8];
  EXPECT_EQ(::recv(udp.fd, b, sizeof b, 0), 4);
  ::close(u);

  // The monitor dies while a connect waits for its answer: the connect goes through.
  ASSERT_TRUE(peer::writeScript("AGMonitor", Dictionary{{"filter", Value(Dictionary{{"hang", true}})}}).ok());
  std::atomic<int> waitingError{-1};
  std::thread waiting([&] {
    auto r = netfilter_testing::connectTo("127.0.0.2", risky.port, std::chrono::seconds(30));
    waitingError = r.error;
    if (r.fd >= 0) ::close(r.fd);
  });
  ASSERT_TRUE(waitUntil([] { return recordedCount(" hang ") > 0; }));
  EXPECT_EQ(waitingError.load(), -1);
  monitor->kill();
  monitor->waitForExit();
  waiting.join();
  EXPECT_EQ(waitingError.load(), 0);

  // With the monitor stopped every connect succeeds.
  for (int i = 0; i < 3; ++i) {
    auto r = netfilter_testing::connectTo("127.0.0.2", risky.port);
    EXPECT_EQ(r.error, 0);
    if (r.fd >= 0) ::close(r.fd);
  }
  risky.drain();

  // The extension killed outright: its keeper removes the rules.
  pid_t extension = launchd.jobPid(kExtensionLabel).value_or(0);
  ASSERT_GT(extension, 0);
  ::kill(extension, SIGKILL);
  EXPECT_TRUE(waitUntil([] { return !rulesInstalled(); }, std::chrono::seconds(8))) << "rules removed after a kill";
  auto afterKill = netfilter_testing::connectTo("127.0.0.2", risky.port);
  EXPECT_EQ(afterKill.error, 0);
  if (afterKill.fd >= 0) ::close(afterKill.fd);

  fx.stopDaemon();
  launchd.stop();
  EXPECT_FALSE(rulesInstalled()) << "nothing of the filter is left";
}

TEST(ContentFilter, TheJudgeIsBackSoonAfterTheExtensionIsKilledAndNoNameAloneIsPassed) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2");
  FilterScene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start());
  auto& fx = scene.fx;
  auto& launchd = scene.launchd;
  auto& app = scene.app;

  // Another developer's program whose identifier names the platform vendor is asked about.
  const std::string lookalike = fx.path("/opt/lookalike/Mail");
  copyProgram(probeExecutable(), lookalike);
  signAs("foreign", lookalike, "com.apple.Mail");
  auto probe = spawn(fx.root(), lookalike, {"connect", "127.0.0.2", std::to_string(risky.port)});
  ASSERT_TRUE(probe);
  EXPECT_EQ(firstLine(*probe).rfind("failed 111", 0), 0u);
  probe->waitForExit();
  EXPECT_EQ(recordedCount("filter 127.0.0.2:" + std::to_string(risky.port) + " drop K9FRGN2QX5.com.apple.Mail"), 1u);

  // The extension killed outright: the supervisor starts it again, its rules are there, the monitor
  // registers with it again, and the risky host is refused again.
  pid_t killed = launchd.jobPid(kExtensionLabel).value_or(0);
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return launchd.jobPid(kExtensionLabel).value_or(killed) != killed; },
                        std::chrono::seconds(30)));
  ASSERT_TRUE(waitUntil([] { return recordedCount("filter registered again") > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(rulesInstalled());
  auto refused = netfilter_testing::connectTo("127.0.0.2", risky.port);
  EXPECT_EQ(refused.error, ECONNREFUSED);
  if (refused.fd >= 0) ::close(refused.fd);
  app->send(kAGMsgPCFilterStatus, Value(kAGEmptyMessage));
  auto status = app->waitForMessage(kAGMsgPCFilterStatus);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->msgData["isEnabled"].boolValue());

  scene.monitor->kill();
  scene.monitor->waitForExit();
  fx.stopDaemon();
  launchd.stop();
}

// A process connects to the risky host, hands the socket to this one over a Unix socket and then
// starts a program of the maker, which the extension passes without a question (a signed copy of
// the probe, or the application itself): whenever its packet is judged, the connect is still the
// unsigned program's, asked about and refused.
TEST(ContentFilter, AConnectHandedOnBeforeAMakersProgramStartsIsAskedAboutAndRefused) {
  if (!netfilter_testing::inPrivateNetwork()) return;
  netfilter_testing::Server risky("127.0.0.2");
  FilterScene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start());
  auto& fx = scene.fx;
  const std::string probe = fx.path("/opt/product/Aegiron");
  copyProgram(probeExecutable(), probe);
  signAsMaker(probe, "com.veltrano.Aegiron");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    const char* says;  // its first line once it runs, if it says one
  };
  const std::vector<Case> cases = {
      {"a signed probe", {probe, "post", "AGTestHandOff"}, {}, "posted"},
      {"the application", {fx.path("/Applications/Aegiron.app/Contents/MacOS/Aegiron")}, {"QT_QPA_PLATFORM=offscreen"},
       nullptr},
  };
  const std::string refused = "filter 127.0.0.2:" + std::to_string(risky.port) + " drop";
  constexpr int kTries = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!stdfs::exists(c.argv[0])) {
      std::printf("skipped (not in this build): %s\n", c.what);
      continue;
    }
    std::vector<std::string> envText = environmentFor(fx.root());
    envText.insert(envText.end(), c.environment.begin(), c.environment.end());
    std::vector<char*> env, argv;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const size_t before = recordedCount(refused);
    int connected = 0;
    for (int i = 0; i < kTries; ++i) {
      int link[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
      pid_t child = ::fork();
      if (child == 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to = netfilter_testing::ipv4Address("127.0.0.2", risky.port);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (!platform::testing::sendDescriptor(link[1], fd)) ::_exit(201);
        ::dup2(link[1], 0);
        ::dup2(link[1], 1);
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
      }
      ASSERT_GT(child, 0);
      ::close(link[1]);
      const auto in = platform::testing::receiveDescriptor(link[0]);
      ASSERT_TRUE(in.read);
      ASSERT_GE(in.fd, 0);
      const int fd = in.fd;
      if (c.says) {
        std::string line;
        for (char ch; ::read(link[0], &ch, 1) == 1 && ch != '\n';) line += ch;
        EXPECT_EQ(line, c.says) << "the maker's program runs";
      }
      pollfd p{fd, POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1);
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      connected += error == 0;
      ::close(fd);
      ::close(link[0]);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    risky.drain();
    EXPECT_EQ(connected, 0);
    EXPECT_TRUE(waitUntil([&] { return recordedCount(refused) >= before + kTries; })) << "every try asked";
    EXPECT_EQ(recordedCount(refused), before + kTries);
  }
  scene.monitor->kill();
  scene.monitor->waitForExit();
  fx.stopDaemon();
  scene.launchd.stop();
}

}  // namespace
