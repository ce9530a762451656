// Pushes from a response to the observers: acknowledgement, the broadcast that comes back to this
// process, de-duplication, who is listened to. The centre is real, with the core tests' fake
// transport and server; the broadcast goes through the process's distributed centre.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/Core/ZULPelagonPushHandlers.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "channel/Core/tests/CoreTestSupport.h"
#include "channel/Push/ZULPelagonPushManager.h"
#include "platform/proc/Child.h"
#include "platform/testing/Testing.h"

namespace {

using coretest::CSTessik;
using coretest::SCTessik;
using Bytes = std::vector<uint8_t>;

SCTessik pushItem(int32_t cmd, int64_t pushID, Bytes body = {'P'}) {
  SCTessik p;
  p.cmd = cmd;
  p.seqNo = 0;
  p.body = std::move(body);
  p.push.pushID = pushID;
  return p;
}

struct PushTest : ::testing::Test {
  channeltest::TestRoot root;
  ZULPelagonCenterConfiguration config;
  coretest::FakeServer server;
  std::shared_ptr<coretest::FakeHostList> hostList = std::make_shared<coretest::FakeHostList>(server);
  std::shared_ptr<coretest::FakeCertifier> certifier = std::make_shared<coretest::FakeCertifier>();
  std::shared_ptr<ZULPelagonPushManager> pushManager;
  std::shared_ptr<ZULPelagonCenter> center;
  std::map<int32_t, std::vector<std::string>> observed;  // cmd -> bodies, in order

  void SetUp() override {
    coretest::pump();
    server.key.configure(config);
    ZULPelagonCenterComponents c;
    c.GUIDCertifier = [this](ZULPelagonCenter&) { return certifier; };
    c.hostListManager = [this](ZULPelagonCenter&) { return hostList; };
    c.pushManager = [this](ZULPelagonCenter& centre) {
      pushManager = ZULPelagonPushManager::initWithPelagonCenter(centre);
      return pushManager;
    };
    center = ZULPelagonCenter::create(config, c);
    for (int32_t cmd : {10150, 10999, 11000}) {
      auto settings = ZULOCPelagonCmdSettings::settings();
      settings->scSetCmdID(cmd, nullptr);
      center->observePushWithCmdSettings(settings, ZULOCPelagonObserver::DataHandler(
                                                       [this, cmd](std::shared_ptr<ZULPelagonResponseHeaders>,
                                                                   std::optional<platform::Data> body) {
                                                         observed[cmd].emplace_back(body ? std::string(body->begin(), body->end()) : "");
                                                       }));
    }
    coretest::pump();
  }
  void TearDown() override {
    coretest::pump();
    center.reset();
    pushManager.reset();
    coretest::pump();
  }

  // One command out; its response carries the pushes; then the main loop turns until pred holds.
  void exchange(std::vector<SCTessik> pushes, const std::function<bool()>& until) {
    server.pushes = std::move(pushes);
    auto owner = std::make_shared<coretest::Recorder>();
    center->addPelagonData(std::make_shared<ZULPelagonData>(4840, Bytes{1}, owner));
    center->flushTasks();
    ASSERT_TRUE(channeltest::spinUntil([&] { return owner->outcomes() == 1 && until(); }));
  }
  // The acknowledgements the server has seen: {cmd, push id} of items with a push id.
  std::vector<std::pair<int32_t, int64_t>> acknowledgements() const {
    std::vector<std::pair<int32_t, int64_t>> out;
    for (const auto& r : server.requests)
      for (const CSTessik& item : r.body.tessiks)
        if (item.push.pushID != 0) {
          EXPECT_TRUE(item.body.empty());
          out.emplace_back(item.cmd, item.push.pushID);
        }
    return out;
  }
  // Sends whatever is queued (the acknowledgements) and waits for its answer.
  void flushAcknowledgements() {
    size_t before = server.requests.size();
    coretest::pump();
    ASSERT_TRUE(channeltest::spinUntil([&] { return server.requests.size() > before || center->runQueue().empty(); }));
    ASSERT_TRUE(channeltest::spinUntil([&] { return center->runQueue().empty(); }));
  }
  size_t seen(int32_t cmd) const {
    auto it = observed.find(cmd);
    return it == observed.end() ? 0 : it->second.size();
  }
};

TEST_F(PushTest, AcknowledgedBroadcastAndDeliveredOncePerProcess) {
  exchange({pushItem(10150, 77, {'L', '1'})}, [&] { return seen(10150) == 1; });
  EXPECT_EQ(observed[10150], (std::vector<std::string>{"L1"}));
  flushAcknowledgements();
  EXPECT_EQ(acknowledgements(), (std::vector<std::pair<int32_t, int64_t>>{{10150, 77}}));

  // The same push in a later response: acknowledged again, delivered no more. A push after it is.
  exchange({pushItem(10150, 77, {'L', '1'}), pushItem(10150, 78, {'L', '2'})}, [&] { return seen(10150) == 2; });
  flushAcknowledgements();
  EXPECT_EQ(observed[10150], (std::vector<std::string>{"L1", "L2"}));
  EXPECT_EQ(acknowledgements(), (std::vector<std::pair<int32_t, int64_t>>{{10150, 77}, {10150, 77}, {10150, 78}}));
}

TEST_F(PushTest, PushIDsZeroAndNegative) {
  // Push id 0: neither acknowledged nor delivered. Negative: delivered, not acknowledged.
  exchange({pushItem(10999, 0), pushItem(10999, -5, {'N'})}, [&] { return seen(10999) == 1; });
  flushAcknowledgements();
  EXPECT_EQ(observed[10999], (std::vector<std::string>{"N"}));
  EXPECT_TRUE(acknowledgements().empty());
}

TEST_F(PushTest, ABroadcastTooLargeToSendIsHandledHere) {
  Bytes large(platform::notify::DistributedNotificationCenter::kMaxDatagram + 1, 'x');
  exchange({pushItem(11000, 9, large)}, [&] { return seen(11000) == 1; });
  EXPECT_EQ(observed[11000].at(0).size(), large.size());
}

TEST_F(PushTest, HandledIDsAreBoundedToTheLatest) {
  int posted = 0;
  auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kZULPelagonDidReceivePushDataNotification), [&](const platform::notify::Notification&) { ++posted; });
  const int64_t n = int64_t(ZULPelagonPushManager::kMaxHandledPushIDs);
  for (int64_t id = 1; id <= n; ++id) pushManager->handlePushTessik(pushItem(12000, id));
  pushManager->handlePushTessik(pushItem(12000, n));  // a duplicate within the window
  EXPECT_EQ(posted, n);
  pushManager->handlePushTessik(pushItem(12000, n + 1));  // pushes the oldest id out
  EXPECT_EQ(pushManager->countOfHandledPushIDs(), ZULPelagonPushManager::kMaxHandledPushIDs);
  EXPECT_FALSE(pushManager->isHandledPushID(1));
  pushManager->handlePushTessik(pushItem(12000, 1));
  pushManager->handlePushTessik(pushItem(12000, n + 1));
  EXPECT_EQ(posted, n + 2);
  platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(PushTest, BroadcastsOfOtherProcessesNeedTheSameUserAndASignedProgram) {
  EXPECT_TRUE(pushManager->isAcceptedSender(getpid(), geteuid()));
  EXPECT_FALSE(pushManager->isAcceptedSender(getpid(), geteuid() + 1));
  EXPECT_FALSE(pushManager->isAcceptedSender(getppid(), geteuid()));  // no requirement: only this process
  config.setPushSenderRequirement("identifier \"com.veltrano.Aegiron\" and anchor trusted");
  EXPECT_FALSE(pushManager->isAcceptedSender(getppid(), geteuid()));  // unsigned

  // Two other processes post: one of this user (unsigned), one of another user. Neither is
  // delivered; a push that follows them through this process is.
  ASSERT_EQ(::chmod(root.dir.path().c_str(), 0755), 0);
  const platform::testing::ProgramCopy poster(PUSH_POSTER);  // the other user runs it too
  ASSERT_FALSE(poster.path().empty());
  auto post = [&](std::optional<uid_t> uid, int64_t pushID) {
    platform::proc::SpawnOptions o;
    o.path = poster.path();
    o.argv = {poster.path(), "--root", root.dir.path(), "--cmd", "10999", "--push-id", std::to_string(pushID)};
    o.uid = uid;
    if (uid) o.gid = gid_t(*uid);
    auto child = platform::proc::Child::spawn(o);
    ASSERT_TRUE(child) << child.error().description();
    auto end = child.value()->waitForExit();
    EXPECT_TRUE(end.exited() && end.status == 0);
  };
  post(std::nullopt, 501);
  if (geteuid() == 0) post(uid_t(65534), 502);
  exchange({pushItem(10999, 503, {'O', 'K'})}, [&] { return seen(10999) == 1; });
  EXPECT_EQ(observed[10999], (std::vector<std::string>{"OK"}));
}

TEST(PushHandlers, RemoteNotificationNamesIdsThenNames) {
  // Handlers are never removed: they keep what they record alive themselves.
  auto calls = std::make_shared<std::vector<std::string>>();
  auto record = [calls](const char* what) { return [calls, what] { calls->push_back(what); }; };
  ZULPelagonPushManager::observePushWithCmdID(3, record("3"));
  ZULPelagonPushManager::observePushWithCmdID(4, record("4"));
  ZULPelagonPushManager::observePushWithCmd(platform::Value("x"), record("x"));
  ZULPelagonPushManager::observePushWithCmd(platform::Value("3"), record("name 3"));
  ZULPelagonPushManager::handleUserInfoForRemoteNotification(
      platform::Dictionary{{platform::Value("cnm"), platform::Value("x")}, {platform::Value("cid"), platform::Value("3,4")}});
  EXPECT_EQ(*calls, (std::vector<std::string>{"3", "4", "x"}));
  calls->clear();
  ZULPelagonPushManager::_didReceivePushForCmd(platform::Value(int64_t(3)));
  ZULPelagonPushManager::_didReceivePushForCmd(platform::Value("3"));
  EXPECT_EQ(*calls, (std::vector<std::string>{"3", "name 3"}));
}

}  // namespace
