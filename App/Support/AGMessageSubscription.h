// An owner's subscription to the messages that arrive from the daemon (AGXpcService): from its
// construction until it is destroyed, every message is handed to the receiver on the main queue and
// the subscription returns once it was handled (inline when delivered on the main thread), so the
// receiver sees the messages one at a time in arrival order, on the GUI thread. The receiver is
// called only while its owner's lifetime holds, so an owner that ends its lifetime first in its
// destructor hears nothing more while it takes itself apart; destroying the subscription
// unregisters it.
//
// The service holds the subscription's handler weakly: a delivery already under way when the
// subscription goes finishes (and finds the owner's lifetime ended); none starts after.
//
// Thread-safety: constructed and destroyed on the main thread; messages come from any thread.
#pragma once

#include <functional>
#include <memory>

#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/dispatch/Queue.h"

class AGMessageSubscription {
 public:
  using Receiver = std::function<void(uint64_t messageId, const platform::Value& messageData, uint64_t from)>;

  AGMessageSubscription(Receiver receiver, AGLifetime::Guard alive, AGXpcService& service = AGXpcService::sharedInstance())
      : service_(service), handler_(std::make_shared<Handler>(std::move(receiver), std::move(alive))) {
    service_.addWeakMessageHandlerDeleagte(handler_);
  }
  ~AGMessageSubscription() { service_.removeMessageHandlerDeleagte(handler_.get()); }
  AGMessageSubscription(const AGMessageSubscription&) = delete;
  AGMessageSubscription& operator=(const AGMessageSubscription&) = delete;

 private:
  class Handler : public AGXpcMessageHandleDelegate {
   public:
    Handler(Receiver receiver, AGLifetime::Guard alive) : receiver_(std::move(receiver)), alive_(std::move(alive)) {}
    void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from) override {
      auto work = [&] {
        if (alive_) receiver_(messageId, messageData, from);
      };
      if (platform::dispatch::Queue::main().isCurrent()) work();
      else platform::dispatch::Queue::main().sync(work);
    }

   private:
    Receiver receiver_;
    AGLifetime::Guard alive_;
  };

  AGXpcService& service_;
  std::shared_ptr<Handler> handler_;
};
