// The owner's lifetime token and the daemon-message subscription built on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "App/Support/AGLifetime.h"
#include "App/Support/AGMessageSubscription.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/clock/Clock.h"
#include "platform/testing/Testing.h"

namespace {

TEST(Lifetime, AGuardHoldsUntilTheLifetimeEndsOrGoes) {
  AGLifetime::Guard none;
  EXPECT_FALSE(none);

  AGLifetime ended;
  auto early = ended.guard();
  EXPECT_TRUE(early);
  ended.end();
  EXPECT_FALSE(early);
  EXPECT_FALSE(ended.guard());  // a guard taken after the end never holds

  AGLifetime::Guard outlived;
  {
    AGLifetime gone;
    outlived = gone.guard();
    EXPECT_TRUE(outlived);
  }
  EXPECT_FALSE(outlived);
}

class MessageSubscriptionTest : public ::testing::Test {
 protected:
  std::unique_ptr<AGMessageSubscription> subscribe() {
    return std::make_unique<AGMessageSubscription>(
        [this](uint64_t id, const platform::Value&, uint64_t from) { received.push_back({id, from}); },
        lifetime.guard(), service);
  }

  AGXpcService service;
  AGLifetime lifetime;
  std::vector<std::pair<uint64_t, uint64_t>> received;
};

TEST_F(MessageSubscriptionTest, TheReceiverHearsMessagesWhileBothTheSubscriptionAndItsOwnerLast) {
  auto subscription = subscribe();
  EXPECT_EQ(service.handlerCount(), 1u);
  service.deliver(201, platform::Value(std::string("xpc_empty_message")), 1);
  EXPECT_EQ(received, (std::vector<std::pair<uint64_t, uint64_t>>{{201, 1}}));

  // The owner ended its lifetime (first in its destructor): still registered, nothing reaches it.
  lifetime.end();
  service.deliver(202, platform::Value(), 1);
  EXPECT_EQ(received.size(), 1u);

  subscription.reset();
  EXPECT_EQ(service.handlerCount(), 0u);
}

TEST_F(MessageSubscriptionTest, ADestroyedSubscriptionIsUnregistered) {
  subscribe().reset();
  EXPECT_EQ(service.handlerCount(), 0u);
  service.deliver(201, platform::Value(), 1);
  EXPECT_TRUE(received.empty());
}

TEST_F(MessageSubscriptionTest, AMessageFromAnotherThreadIsHandledOnTheMainThreadBeforeTheDeliveryReturns) {
  std::thread::id handledOn;
  auto subscription = std::make_unique<AGMessageSubscription>(
      [&](uint64_t id, const platform::Value&, uint64_t from) {
        handledOn = std::this_thread::get_id();
        received.push_back({id, from});
      },
      lifetime.guard(), service);
  std::atomic<bool> returned = false;
  size_t seenWhenReturned = 0;
  std::thread sender([&] {
    service.deliver(203, platform::Value(), 1);
    seenWhenReturned = received.size();
    returned = true;
  });
  EXPECT_TRUE(platform::testing::eventually([&] {
    platform::dispatch::drainMainQueue();
    return returned.load();
  }));
  sender.join();
  EXPECT_EQ(seenWhenReturned, 1u);
  EXPECT_EQ(handledOn, std::this_thread::get_id());
}

// A scan's per-file messages from the link's thread: the sender never waits for the main queue;
// the page gets the newest of each at most once per drawing window, and any other message only
// after the progress kept before it.
TEST_F(MessageSubscriptionTest, PerFileProgressIsHandedOverNewestOnlyAtTheDrawingRateAndBeforeTheEnd) {
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  std::vector<std::pair<uint64_t, int64_t>> seen;  // id, the file number it carried
  auto subscription = std::make_unique<AGMessageSubscription>(
      [&](uint64_t id, const platform::Value& data, uint64_t) { seen.push_back({id, data.int64Value()}); }, lifetime.guard(),
      service);
  auto burst = [&](int64_t from, int64_t to) {
    std::thread link([&] {
      for (int64_t file = from; file < to; ++file) {
        service.deliver(155, platform::Value(file), 2);
        service.deliver(165, platform::Value(file), 2);
      }
    });
    link.join();  // returned without the main queue's help
  };
  // The main queue takes a hand-over when its timer is due, which may be a moment after the burst.
  auto drainUntil = [&](size_t n) {
    return platform::testing::eventually([&] {
      platform::dispatch::drainMainQueue();
      return seen.size() >= n;
    });
  };
  burst(0, 1000);
  // The first of the window at once (the newest by then), nothing more within it.
  EXPECT_TRUE(drainUntil(2));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 155u);
  EXPECT_EQ(seen[1].first, 165u);
  const size_t first = seen.size();
  burst(1000, 2000);
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(seen.size(), first) << "within the window";
  clock->advance(platform::clock::seconds(AGMessageSubscription::kProgressSeconds));
  EXPECT_TRUE(drainUntil(4));
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, int64_t>>{seen[0], seen[1], {155, 1999}, {165, 1999}}));
  // The scan's end comes after its last progress, at once, whatever the window says.
  burst(2000, 2500);
  std::thread end([&] { service.deliver(157, platform::Value(int64_t(-1)), 2); });
  EXPECT_TRUE(platform::testing::eventually([&] {
    platform::dispatch::drainMainQueue();
    return !seen.empty() && seen.back().first == 157u;
  }));
  end.join();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[4], (std::pair<uint64_t, int64_t>{155, 2499}));
  EXPECT_EQ(seen[5], (std::pair<uint64_t, int64_t>{165, 2499}));
  // A window's hand-over after the owner is gone reaches nobody.
  burst(2500, 2501);
  lifetime.end();
  clock->advance(platform::clock::seconds(1));
  platform::dispatch::drainMainQueue();
  EXPECT_EQ(seen.size(), 7u);
}

}  // namespace
