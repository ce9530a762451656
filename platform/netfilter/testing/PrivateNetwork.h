// For tests of the real packet path: runs the calling test once more, inside a network namespace
// of its own (unshare --net), so its iptables rules, queue and loopback traffic never touch the
// machine's.
//
//   TEST(Suite, Case) {
//     if (!netfilter_testing::inPrivateNetwork()) return;  // this run only started the other
//     ... // runs in the private namespace, its loopback up
//   }
//
// In the first run it skips the test (with the reason) when this process may not queue packets
// (not root, no NFQUEUE target, no iptables); otherwise it starts the test binary again for this
// one test in a new namespace, waits for it and fails when that run fails (its output is shown).
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/netfilter/NetfilterFlowSource.h"
#include "platform/proc/Child.h"
#include "platform/proc/self/SelfExecutable.h"

namespace netfilter_testing {

inline constexpr const char* kPrivateNetworkVariable = "AG_TEST_PRIVATE_NETWORK";

inline bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

inline bool inPrivateNetwork(std::chrono::seconds timeout = std::chrono::seconds(240)) {
  if (const char* v = std::getenv(kPrivateNetworkVariable); v && std::string(v) == "1") {
    EXPECT_TRUE(bringLoopbackUp());
    return true;
  }
  if (auto why = platform::netfilter::NetfilterFlowSource::unavailableReason()) {
    [&] { GTEST_SKIP() << "the real packet path cannot run here: " << *why; }();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  auto exe = platform::proc::selfExecutable();
  if (!exe) {
    ADD_FAILURE() << "cannot find the test program";
    return false;
  }
  platform::proc::SpawnOptions spawn;
  spawn.path = "unshare";
  spawn.argv = {"unshare", "--net", "--", *exe, filter};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kPrivateNetworkVariable) + "=1");
  spawn.environment = env;
  spawn.stdoutMode = platform::proc::Stdio::Pipe;
  auto child = platform::proc::Child::spawn(std::move(spawn));
  if (!child) {
    ADD_FAILURE() << "cannot start the test in a private network: " << child.error().description();
    return false;
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(child.value()->stdoutFd(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    output.append(buf, size_t(r));
  }
  auto end = child.value()->waitForExit(std::chrono::steady_clock::now() + timeout);
  if (!end) {
    child.value()->kill();
    child.value()->waitForExit();
  }
  EXPECT_TRUE(end && end->exited() && end->status == 0) << "the run in the private network failed:\n" << output;
  return false;
}

}  // namespace netfilter_testing
