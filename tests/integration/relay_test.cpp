// The relay across processes: the real daemon, and signed clients as the application (node 2), the
// monitor (node 4) and the updater (node 5).
#include <gtest/gtest.h>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "tests/integration/DaemonFixture.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Value;

namespace {

struct Nodes {
  DaemonFixture fx;
  std::unique_ptr<integration::ClientProcess> app, monitor, updater;
  Nodes() {
    EXPECT_TRUE(fx.startDaemon());
    app = fx.startClient(ClientSpec::app());
    monitor = fx.startClient(ClientSpec::monitor());
    updater = fx.startClient(ClientSpec::updater());
    // A client is routed to once its first call was admitted.
    EXPECT_EQ(app->test(), "OK");
    EXPECT_EQ(monitor->test(), "OK");
    EXPECT_EQ(updater->test(), "OK");
  }
};

TEST(Relay, ParentalControlMessagesGoBetweenTheApplicationAndTheMonitor) {
  Nodes n;
  n.app->send(kAGMsgPCFilterSwitch, Value(true));
  auto atMonitor = n.monitor->waitForMessage(kAGMsgPCFilterSwitch);
  ASSERT_TRUE(atMonitor);
  EXPECT_EQ(atMonitor->msgData, Value(true));
  EXPECT_EQ(atMonitor->fromNode, kAGNodeMonitor) << "the daemon writes the destination";

  platform::Dictionary status{{"isSupported", true}, {"isEnabled", false}, {"totalFilterCount", int64_t(3)}};
  n.monitor->send(kAGMsgPCFilterStatus, Value(status));
  auto atApp = n.app->waitForMessage(kAGMsgPCFilterStatus);
  ASSERT_TRUE(atApp);
  EXPECT_EQ(atApp->msgData, Value(status));
  EXPECT_EQ(atApp->fromNode, kAGNodeApp);
}

TEST(Relay, AParentalControlMessageFromAnyOtherNodeReachesNobody) {
  Nodes n;
  // Claimed by the application as node 5: dropped at the door (its signer is not the updater).
  n.app->send(kAGMsgPCFilterSwitch, Value(true), kAGNodeUpdater);
  ASSERT_TRUE(n.fx.daemonLog().waitForLine("drop message 700"));
  // Sent by the updater itself: the relay drops it.
  n.updater->send(kAGMsgPCFilterSwitch, Value(false));
  // What the updater sends next passes the daemon after it, and so does what the application
  // sends afterwards to the monitor: the first thing either side sees is that.
  n.updater->send(kAGMsgFastScan, Value(kAGEmptyMessage));
  ASSERT_TRUE(n.app->waitForMessage(kAGMsgFastScan));
  n.app->send(kAGMsgPCBindPoll, Value(true));
  auto first = n.monitor->waitForMessage(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->msgId, kAGMsgPCBindPoll);
  for (const auto& m : n.app->messages()) EXPECT_NE(m.msgId, kAGMsgPCFilterSwitch);
}

TEST(Relay, ScanRequestsReachTheApplicationAndTheUpgradeRequestTheUpdater) {
  Nodes n;
  n.monitor->send(kAGMsgFastScan, Value("ignored"));
  auto fast = n.app->waitForMessage(kAGMsgFastScan);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->msgData, Value(kAGEmptyMessage));
  n.updater->send(kAGMsgFullScan, Value(kAGEmptyMessage));
  auto full = n.app->waitForMessage(kAGMsgFullScan);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->msgData, Value(kAGEmptyMessage));
  auto& log = n.fx.daemonLog();
  EXPECT_TRUE(log.waitForLine("transfer service main app fast scan"));
  EXPECT_TRUE(log.waitForLine("transfer service main app full scan"));

  n.app->send(kAGMsgOpenUpdater, Value("AGUpdateAppRuningSorvUpgrade"));
  auto open = n.updater->waitForMessage(kAGMsgOpenUpdater);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->msgData, Value("AGUpdateAppRuningSorvUpgrade"));
  EXPECT_EQ(open->fromNode, kAGNodeUpdater);
}

TEST(Relay, AfterTheApplicationReconnectsRelaysReachTheNewConnection) {
  Nodes n;
  n.app->stop();
  auto again = n.fx.startClient(ClientSpec::app());
  ASSERT_EQ(again->test(), "OK");
  n.monitor->send(kAGMsgPCComputerTime, Value(platform::Dictionary{{"2026-12-16", int64_t(3600)}}));
  auto m = again->waitForMessage(kAGMsgPCComputerTime);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msgData, Value(platform::Dictionary{{"2026-12-16", int64_t(3600)}}));
}

}  // namespace
