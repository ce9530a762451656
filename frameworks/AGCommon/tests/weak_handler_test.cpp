// Handlers held weakly by the shared service: a released handler (a closed window's) never
// receives a message, and one being called when its owner lets go lives until the call returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "frameworks/AGCommon/AGXpcService.h"

using platform::Value;

namespace {

struct Counting : AGXpcMessageHandleDelegate {
  std::atomic<int>* received;
  std::atomic<bool>* destroyed;
  Counting(std::atomic<int>* r, std::atomic<bool>* d) : received(r), destroyed(d) {}
  ~Counting() override { *destroyed = true; }
  void didReceiveMessageId(uint64_t, const Value&, uint64_t) override { ++*received; }
};

// Blocks inside its call until released, reporting when the call started.
struct Blocking : AGXpcMessageHandleDelegate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool>* destroyedDuringCall;
  std::atomic<bool> inCall{false};
  explicit Blocking(std::atomic<bool>* d) : destroyedDuringCall(d) {}
  ~Blocking() override { *destroyedDuringCall = inCall.load(); }
  void didReceiveMessageId(uint64_t, const Value&, uint64_t) override {
    inCall = true;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    inCall = false;
  }
};

}  // namespace

TEST(XpcServiceWeakHandlers, AReleasedHandlerIsDroppedAndNeverCalled) {
  auto service = std::make_shared<AGXpcService>();
  std::atomic<int> received{0};
  std::atomic<bool> destroyed{false};
  auto handler = std::make_shared<Counting>(&received, &destroyed);
  service->addWeakMessageHandlerDeleagte(handler);
  service->addWeakMessageHandlerDeleagte(handler);  // once only
  service->deliver(250, Value("xpc_empty_message"), 2);
  EXPECT_EQ(received, 1);
  EXPECT_EQ(service->handlerCount(), 1u);
  handler.reset();  // the window closed
  EXPECT_TRUE(destroyed);
  service->deliver(251, Value("xpc_empty_message"), 2);
  EXPECT_EQ(received, 1);
  EXPECT_EQ(service->handlerCount(), 0u);
}

TEST(XpcServiceWeakHandlers, ADeliveryInProgressKeepsItsHandlerAlive) {
  auto service = std::make_shared<AGXpcService>();
  std::atomic<bool> destroyedDuringCall{true};
  auto handler = std::make_shared<Blocking>(&destroyedDuringCall);
  Blocking* raw = handler.get();
  service->addWeakMessageHandlerDeleagte(handler);
  std::thread delivery([&] { service->deliver(301, Value("x"), 3); });
  {
    std::unique_lock lock(raw->mu);
    ASSERT_TRUE(raw->cv.wait_for(lock, std::chrono::seconds(10), [&] { return raw->entered; }));
  }
  handler.reset();  // the owner lets go while the call runs
  {
    // Notified under the lock: once it is released the handler may be gone.
    std::lock_guard lock(raw->mu);
    raw->release = true;
    raw->cv.notify_all();
  }
  delivery.join();
  EXPECT_FALSE(destroyedDuringCall);  // destroyed after the call returned
  EXPECT_EQ(service->handlerCount(), 0u);
}
