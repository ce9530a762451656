// The owner's lifetime token and the daemon-message subscription built on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "App/Support/AGLifetime.h"
#include "App/Support/AGMessageSubscription.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/dispatch/MainQueueDriver.h"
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

}  // namespace
