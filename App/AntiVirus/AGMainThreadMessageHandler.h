// A message handler for AGXpcService that hands every message to a receiver on the main queue
// and returns once it was handled (inline when delivered on the main thread), so the receiver
// sees the messages one at a time in arrival order, on the GUI thread. The receiver is called only
// while its owner's alive flag holds. Register it weakly; its owner keeps it.
//
// Thread-safety: didReceiveMessageId from any thread.
#pragma once

#include <functional>
#include <memory>

#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/dispatch/Queue.h"

class AGMainThreadMessageHandler : public AGXpcMessageHandleDelegate {
 public:
  using Receiver = std::function<void(uint64_t messageId, const platform::Value& messageData, uint64_t from)>;
  AGMainThreadMessageHandler(Receiver receiver, std::weak_ptr<bool> alive)
      : receiver_(std::move(receiver)), alive_(std::move(alive)) {}

  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from) override {
    auto work = [&] {
      if (auto a = alive_.lock(); a && *a) receiver_(messageId, messageData, from);
    };
    if (platform::dispatch::Queue::main().isCurrent()) work();
    else platform::dispatch::Queue::main().sync(work);
  }

 private:
  Receiver receiver_;
  std::weak_ptr<bool> alive_;
};
