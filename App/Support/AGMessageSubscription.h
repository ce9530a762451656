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
// Progress: the per-file messages of a scan (155 and 165, one of each for every file, and 152) say
// only where the scan is now, and the page draws kProgressSeconds apart. They are not handed over
// one by one: the newest of each id is kept and handed over at most once every kProgressSeconds
// (the first at once), the sender not waiting for the main queue; any other message first hands
// over the progress kept before it, so that nothing arrives out of order (a scan's end after its
// last progress) and the last progress of a scan is always seen.
//
// Thread-safety: constructed and destroyed on the main thread; messages come from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "App/Support/AGLifetime.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"

class AGMessageSubscription {
 public:
  using Receiver = std::function<void(uint64_t messageId, const platform::Value& messageData, uint64_t from)>;
  static constexpr double kProgressSeconds = 0.2;
  static bool isProgress(uint64_t id) { return id == 152 || id == 155 || id == 165; }

  AGMessageSubscription(Receiver receiver, AGLifetime::Guard alive, AGXpcService& service = AGXpcService::sharedInstance())
      : service_(service), handler_(std::make_shared<Handler>(std::move(receiver), std::move(alive))) {
    service_.addWeakMessageHandlerDeleagte(handler_);
  }
  ~AGMessageSubscription() { service_.removeMessageHandlerDeleagte(handler_.get()); }
  AGMessageSubscription(const AGMessageSubscription&) = delete;
  AGMessageSubscription& operator=(const AGMessageSubscription&) = delete;

 private:
  class Handler : public AGXpcMessageHandleDelegate, public std::enable_shared_from_this<Handler> {
   public:
    Handler(Receiver receiver, AGLifetime::Guard alive) : receiver_(std::move(receiver)), alive_(std::move(alive)) {}
    void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from) override {
      if (isProgress(messageId)) {
        keepProgress(messageId, messageData, from);
        return;
      }
      auto work = [&] {
        handOverProgress();
        if (alive_) receiver_(messageId, messageData, from);
      };
      if (platform::dispatch::Queue::main().isCurrent()) work();
      else platform::dispatch::Queue::main().sync(work);
    }

   private:
    struct Kept {
      uint64_t id;
      platform::Value data;
      uint64_t from;
    };
    void keepProgress(uint64_t id, const platform::Value& data, uint64_t from) {
      std::lock_guard lock(mu_);
      auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.id == id; });
      if (it != kept_.end()) {
        it->data = data;
        it->from = from;
      } else {
        kept_.push_back({id, data, from});
      }
      if (scheduled_) return;
      scheduled_ = true;
      auto deadline = std::max(platform::clock::now(), lastHandOver_ + platform::clock::seconds(kProgressSeconds));
      std::weak_ptr<Handler> weak = weak_from_this();
      platform::dispatch::Queue::main().afterDeadline(deadline, [weak] {
        if (auto self = weak.lock()) self->handOverProgress();
      });
    }
    // On the main queue.
    void handOverProgress() {
      std::vector<Kept> kept;
      {
        std::lock_guard lock(mu_);
        kept.swap(kept_);
        if (kept.empty()) return;
        scheduled_ = false;
        lastHandOver_ = platform::clock::now();
      }
      for (const Kept& k : kept)
        if (alive_) receiver_(k.id, k.data, k.from);
    }

    Receiver receiver_;
    AGLifetime::Guard alive_;
    std::mutex mu_;
    std::vector<Kept> kept_;  // the newest of each progress id, in the order the ids came first
    bool scheduled_ = false;
    platform::clock::TimePoint lastHandOver_{};
  };

  AGXpcService& service_;
  std::shared_ptr<Handler> handler_;
};
