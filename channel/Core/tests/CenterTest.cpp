// The centre: numbering, merging, the limit of 5, privileged tasks, identity gating and its retry
// cycle on the virtual clock, forced re-registration, reset.
#include "channel/Core/tests/CoreTestSupport.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"

using namespace coretest;

namespace {

using CenterTest = CoreFixture;

// From inside a callback of the centre: another thread sets and reads the notification token, the
// state of the centre that other threads may reach. True when it got through, that is when the
// callback runs with none of the centre's locks held. The wait has a deadline so that a lock held
// around the callback fails the test instead of hanging it; the thread then ends once the callback
// returned.
bool otherThreadGetsThrough(const std::shared_ptr<ZULPelagonCenter>& center, const std::string& token) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  std::thread([center, token, done] {
    center->updateRemoteNotificationToken(token);
    done->set_value(center->remoteNotificationToken());
  }).detach();
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
  return answer.get() == token;
}

struct CallingOutRecorder : Recorder {
  std::shared_ptr<ZULPelagonCenter> center;
  bool gotThrough = false;
  void pelagonDataDidFinish(ZULPelagonData& d) override {
    Recorder::pelagonDataDidFinish(d);
    gotThrough = otherThreadGetsThrough(center, "from-exchange");
  }
};

TEST_F(CenterTest, NumberingAndMerging) {
  makeCenter();
  pump();
  auto owner = std::make_shared<Recorder>();
  for (int i = 0; i < 3; ++i) queue(owner, 4840 + i);
  center->flushTasks();
  center->flushTasks();  // a second posted flush finds nothing to seal
  pump();
  ASSERT_EQ(server.requests.size(), 1u);
  const auto& envelope = server.requests[0];
  EXPECT_EQ(envelope.skin.head.seqNo, 1);
  ASSERT_EQ(envelope.body.tessiks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(envelope.body.tessiks[size_t(i)].cmd, 4840 + i);
    EXPECT_EQ(envelope.body.tessiks[size_t(i)].seqNo, i + 1);
  }
  EXPECT_EQ(owner->finished, 3);

  // Merging off: every flush seals at once and takes along what is already growing.
  config.setMergesQueuedRequests(false);
  for (int i = 0; i < 3; ++i) {
    queue(owner, 4850 + i);
    center->flushTasks();
  }
  pump();
  ASSERT_EQ(server.requests.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(server.requests[i].body.tessiks.size(), 1u);
    EXPECT_EQ(server.requests[i].skin.head.seqNo, int32_t(i + 1));
  }
  EXPECT_EQ(owner->finished, 6);
}

TEST_F(CenterTest, AnIPv4OnlyCommandTravelsAlone) {
  makeCenter();
  pump();
  auto owner = std::make_shared<Recorder>();
  queue(owner, 4840);
  queue(owner, 4841);
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->csSetCmdID(993, nullptr);
  settings->setRequiresIPv4Only(true);
  center->addPelagonData(std::make_shared<ZULPelagonData>(settings, nullptr, platform::Data{}, owner));
  queue(owner, 4842);
  center->flushTasks();
  pump();
  ASSERT_EQ(server.requests.size(), 3u);
  std::vector<std::vector<int32_t>> envelopes;
  for (const auto& r : server.requests) {
    std::vector<int32_t> cmds;
    for (const auto& t : r.body.tessiks) cmds.push_back(t.cmd);
    envelopes.push_back(cmds);
  }
  std::sort(envelopes.begin(), envelopes.end());
  EXPECT_EQ(envelopes, (std::vector<std::vector<int32_t>>{{993}, {4840, 4841}, {4842}}));
  EXPECT_EQ(owner->finished, 4);
}

TEST_F(CenterTest, LimitOfFiveAndPrivilegedTasks) {
  hostList->hold = true;
  config.setMergesQueuedRequests(false);
  makeCenter();
  pump();
  auto owner = std::make_shared<Recorder>();
  for (int i = 0; i < 6; ++i) {
    queue(owner);
    center->flushTasks();
  }
  pump();
  EXPECT_EQ(center->runQueue().size(), 5u);
  EXPECT_EQ(center->waitQueue().size(), 1u);

  // A privileged task starts even while five ordinary ones run.
  auto privileged = std::make_shared<Recorder>();
  center->addSuperPelagonData(std::make_shared<ZULPelagonData>(3, Bytes{}, privileged));
  center->checkQueue();
  EXPECT_EQ(center->runQueue().size(), 6u);
  EXPECT_EQ(center->waitQueue().size(), 1u);
  ASSERT_EQ(hostList->transports.size(), 6u);

  // The privileged task counts among the running ones: one ordinary task ending is not enough.
  hostList->transports[0]->deliverLater();
  pump();
  EXPECT_EQ(owner->finished, 1);
  EXPECT_EQ(center->waitQueue().size(), 1u);
  hostList->transports[5]->deliverLater();
  pump();
  EXPECT_EQ(privileged->finished, 1);
  EXPECT_TRUE(center->waitQueue().empty());
  EXPECT_EQ(hostList->transports.size(), 7u);
  for (auto& t : std::vector<std::shared_ptr<FakeTransport>>(hostList->transports)) t->deliverLater();
  pump();
  EXPECT_EQ(owner->finished, 6);
  EXPECT_EQ(privileged->finished, 1);
  EXPECT_TRUE(center->runQueue().empty());

  // A transport callback for a task no longer running changes nothing.
  hostList->transports[0]->deliverLater();
  pump();
  EXPECT_EQ(owner->finished, 6);
}

TEST_F(CenterTest, HeldUntilRegisteredThenAllStartInOnePass) {
  certifier->guid.reset();  // nothing stored: the centre registers at start
  hostList->hold = true;
  config.setMergesQueuedRequests(false);
  makeCenter();
  pump();
  ASSERT_EQ(certifier->registrations.size(), 1u);
  EXPECT_TRUE(center->isGettingGUID());
  auto owner = std::make_shared<Recorder>();
  for (int i = 0; i < 7; ++i) {
    queue(owner);
    center->flushTasks();
  }
  pump();
  EXPECT_TRUE(hostList->transports.empty());
  EXPECT_EQ(center->waitQueue().size(), 7u);

  // The notification comes before the held tasks start; then five start in the same pass.
  size_t transportsAtNotification = 99;
  auto token = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kZULPelagonCenterDidRegisterGUIDNotification),
      [&](const platform::notify::Notification& n) {
        transportsAtNotification = hostList->transports.size();
        EXPECT_EQ(n.object.objectAs<ZULPelagonCenter>(), center);
      });
  certifier->finish(*center, std::nullopt);
  platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(transportsAtNotification, 0u);
  EXPECT_EQ(hostList->transports.size(), 5u);
  EXPECT_EQ(center->waitQueue().size(), 2u);
  pump();
  for (auto& t : std::vector<std::shared_ptr<FakeTransport>>(hostList->transports)) t->deliverLater();
  pump();
  for (auto& t : std::vector<std::shared_ptr<FakeTransport>>(hostList->transports)) t->deliverLater();
  pump();
  EXPECT_EQ(owner->finished, 7);
  EXPECT_EQ(server.requests[0].body.info.guid, "GUID-1");
}

TEST_F(CenterTest, RegistrationRetryCycle) {
  certifier->guid.reset();
  hostList->hold = true;
  makeCenter();
  pump();
  ASSERT_EQ(certifier->registrations.size(), 1u);
  auto owner = sendOne();
  // A task already running when the cycle fails has its HTTP request stopped.
  auto running = std::make_shared<Recorder>();
  center->addSuperPelagonData(std::make_shared<ZULPelagonData>(9, Bytes{}, running));
  center->checkQueue();
  auto privilegedTransport = hostList->transports.back();

  platform::Error failure = ZULPelagonGetError(2302, std::nullopt);
  auto fail = [&] { certifier->finish(*center, failure); };
  // Two retries, each after 1 to 5 s of the clock.
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    fail();
    pump();
    EXPECT_EQ(center->tryCount(), int64_t(attempt));
    EXPECT_EQ(certifier->registrations.size(), attempt);
    int waited = 0;
    while (certifier->registrations.size() == attempt && waited < 10) {
      clock->advance(platform::clock::seconds(1));
      pump();
      ++waited;
    }
    EXPECT_GE(waited, 1);
    EXPECT_LE(waited, 5);
    ASSERT_EQ(certifier->registrations.size(), attempt + 1);
    EXPECT_TRUE(owner->errors.empty());
  }
  // The third failure fails what waits and what runs, with the certifier's error; the log line of
  // a command that never went out names the endpoint it was for.
  std::optional<platform::Error> completionError;
  center->updateGUID([&](auto, auto error) { completionError = error; });
  pump();
  platform::log::Capture log;
  fail();
  pump();
  ASSERT_EQ(owner->errors.size(), 1u);
  EXPECT_TRUE(log.contains(" to gateway.test:443 failed")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains(" to - failed")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(owner->errors[0], failure);
  EXPECT_TRUE(center->isGUIDFail());
  EXPECT_TRUE(center->waitQueue().empty());
  EXPECT_TRUE(center->runQueue().empty());
  ASSERT_TRUE(completionError);
  EXPECT_EQ(*completionError, failure);
  // Then it is tried again on its own, one attempt each time, after a wait that doubles up to its
  // bound.
  size_t made = certifier->registrations.size();
  for (double wait : {15.0, 30.0, 60.0, 120.0, 240.0, 480.0, 600.0, 600.0}) {
    EXPECT_EQ(center->registrationBackoff(), wait);
    clock->advance(platform::clock::seconds(wait - 0.5));
    pump();
    EXPECT_EQ(certifier->registrations.size(), made) << "before " << wait << " s";
    clock->advance(platform::clock::seconds(0.5));
    pump();
    ASSERT_EQ(certifier->registrations.size(), ++made) << "after " << wait << " s";
    fail();
    pump();
    EXPECT_TRUE(center->isGUIDFail());
    EXPECT_EQ(certifier->registrations.size(), made) << "no quick retries within the back-off";
  }

  // The next request starts a new cycle with three attempts again.
  auto later = std::make_shared<Recorder>();
  queue(later);
  center->flushTasks();
  pump();
  EXPECT_EQ(certifier->registrations.size(), made + 1);
  EXPECT_EQ(center->tryCount(), 0);
  certifier->finish(*center, std::nullopt);
  pump();
  EXPECT_EQ(center->registrationBackoff(), 0) << "a success ends the back-off";
  clock->advance(platform::clock::seconds(3600));
  pump();
  EXPECT_EQ(certifier->registrations.size(), made + 1);
  ASSERT_FALSE(hostList->transports.empty());
  hostList->transports.back()->deliverLater();
  pump();
  EXPECT_EQ(later->finished, 1);
  (void)privilegedTransport;
}

TEST_F(CenterTest, FailedRegistrationStopsTheRunningRequests) {
  hostList->hold = true;
  config.setMergesQueuedRequests(false);
  makeCenter();
  pump();
  auto owner = sendOne();
  ASSERT_EQ(hostList->transports.size(), 1u);
  auto transport = hostList->transports[0];
  // A forced re-registration whose cycle fails three times.
  center->updateGUID(nullptr);
  pump();
  platform::Error failure = ZULPelagonGetError(2305, std::nullopt);
  center->GUIDCertifierDidRegister(*certifier, failure);
  center->GUIDCertifierDidRegister(*certifier, failure);
  center->GUIDCertifierDidRegister(*certifier, failure);
  pump();
  EXPECT_TRUE(transport->cancelled);
  ASSERT_EQ(owner->errors.size(), 1u);
  // Its late answer reaches nobody.
  transport->deliverLater();
  pump();
  EXPECT_EQ(owner->outcomes(), 1);
}

TEST_F(CenterTest, ForcedReRegistrationWaitsForTheRunningTasks) {
  hostList->hold = true;
  config.setMergesQueuedRequests(false);
  makeCenter();
  pump();
  EXPECT_TRUE(certifier->registrations.empty());
  auto owner = sendOne();
  ASSERT_EQ(hostList->transports.size(), 1u);

  std::optional<std::string> newGUID;
  center->updateGUID([&](auto guid, auto error) {
    EXPECT_FALSE(error);
    newGUID = guid;
  });
  center->updateGUID(nullptr);  // joins the same registration
  pump();
  auto waiting = std::make_shared<Recorder>();
  queue(waiting);
  center->flushTasks();
  pump();
  EXPECT_EQ(hostList->transports.size(), 1u);  // the new task waits
  EXPECT_TRUE(certifier->registrations.empty());  // until the running one ends

  hostList->transports[0]->deliverLater();
  pump();
  EXPECT_EQ(certifier->registrations.size(), 1u);
  EXPECT_EQ(hostList->transports.size(), 1u);
  certifier->finish(*center, std::nullopt, "GUID-NEW");
  pump();
  EXPECT_EQ(newGUID, "GUID-NEW");
  ASSERT_EQ(hostList->transports.size(), 2u);
  hostList->transports[1]->deliverLater();
  pump();
  EXPECT_EQ(waiting->finished, 1);

  // fetchGUID answers from the store without registering.
  std::optional<std::string> fetched;
  center->fetchGUID([&](auto guid, auto) { fetched = guid; });
  pump();
  EXPECT_EQ(fetched, "GUID-NEW");
  EXPECT_EQ(certifier->registrations.size(), 1u);
}

TEST_F(CenterTest, CreatedOffTheMainQueueWhileMainWaits) {
  // The main thread blocks until the centre exists: creation must not wait for the main queue.
  certifier->guid.reset();
  std::thread maker([this] { makeCenter(); });
  maker.join();
  ASSERT_TRUE(center);
  EXPECT_TRUE(center->isGettingGUID());
  EXPECT_TRUE(certifier->registrations.empty());
  pump();  // the start-up step runs on the main queue
  EXPECT_EQ(certifier->registrations.size(), 1u);
}

TEST_F(CenterTest, ChangedDeviceInformationRegistersAtStart) {
  certifier->changed = true;
  makeCenter();
  EXPECT_TRUE(center->isGettingGUID());  // held from creation on, before the main queue turns
  pump();
  EXPECT_EQ(certifier->registrations.size(), 1u);
  certifier->finish(*center, std::nullopt);
  EXPECT_FALSE(center->isGettingGUID());
}

TEST_F(CenterTest, WithdrawnExchangesAndDrainedTasks) {
  hostList->hold = true;
  makeCenter();
  pump();
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  auto da = queue(a), db = queue(b);
  center->flushTasks();
  pump();
  ASSERT_EQ(center->runQueue().size(), 1u);
  auto transport = hostList->transports[0];
  center->removePelagonData(da);
  EXPECT_EQ(center->runQueue().size(), 1u);  // still carries b
  center->removePelagonData(db);
  EXPECT_TRUE(center->runQueue().empty());  // drained: dropped, its request stopped
  EXPECT_TRUE(transport->cancelled);
  EXPECT_EQ(a->outcomes() + b->outcomes(), 0);
}

TEST_F(CenterTest, ResetStartsOver) {
  hostList->hold = true;
  makeCenter();
  pump();
  auto owner = sendOne();
  ASSERT_EQ(hostList->transports.size(), 1u);
  auto key = center->cryptCenter().encodeKey();
  center->_reset();
  EXPECT_TRUE(hostList->transports[0]->cancelled);
  EXPECT_NE(center->cryptCenter().encodeKey(), key);
  EXPECT_FALSE(certifier->guid);
  EXPECT_EQ(vid->resets, 1);
  EXPECT_EQ(hostList->reloads, 1);
  EXPECT_EQ(certifier->registrations.size(), 1u);  // at once: nothing runs any more
  EXPECT_EQ(center->waitQueue().size(), 1u);       // the interrupted task waits
  certifier->finish(*center, std::nullopt);
  pump();
  ASSERT_EQ(hostList->transports.size(), 2u);
  hostList->transports[1]->deliverLater();
  pump();
  EXPECT_EQ(owner->finished, 1);
}

TEST_F(CenterTest, Identity) {
  config.setIsMasterConfiguration(false);
  config.setProductID(135);
  makeCenter();
  EXPECT_EQ(center->dataIdentifier(), "_135");
  EXPECT_EQ(center->GUID(), "GUID-0");
  center->_modifyGUID("GUID-9");
  EXPECT_EQ(center->GUID(), "GUID-9");
  EXPECT_EQ(center->maxConcurrentCount(), 5u);
  center->updateRemoteNotificationToken("");
  EXPECT_FALSE(center->remoteNotificationToken());
  center->updateRemoteNotificationToken("tok");
  EXPECT_EQ(center->remoteNotificationToken(), "tok");
}

TEST_F(CenterTest, CallbacksRunWithNoLockOfTheCentreHeld) {
  makeCenter();
  pump();

  // An exchange's completion, delivered from the transport's end.
  auto owner = std::make_shared<CallingOutRecorder>();
  owner->center = center;
  queue(owner);
  center->flushTasks();
  pump();
  EXPECT_EQ(owner->finished, 1);
  EXPECT_TRUE(owner->gotThrough);
  owner->center.reset();

  // A registration completion.
  bool guidGotThrough = false;
  center->updateGUID([&](auto, auto) { guidGotThrough = otherThreadGetsThrough(center, "from-registration"); });
  pump();
  ASSERT_EQ(certifier->registrations.size(), 1u);
  certifier->finish(*center, std::nullopt);
  pump();
  EXPECT_TRUE(guidGotThrough);
}

}  // namespace
