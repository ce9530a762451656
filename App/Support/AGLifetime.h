// An owner's lifetime as its deferred callbacks see it. A callback that may run after its owner is
// gone (a block queued for later, an observer, a daemon's reply) captures a guard and does its work
// only while the guard holds:
//
//   Queue::main().after(delay, [this, alive = lifetime_.guard()] { if (alive) tick(); });
//
// The owner ends its lifetime first thing in its destructor (end()), so that nothing it triggers
// while it takes itself apart calls back into it; destroying the AGLifetime ends it as well.
//
// Thread-safety: a guard may be checked on any thread, end() is called on the owner's thread. A
// guard that holds says the owner was alive at the check: the owner cannot go in between only for
// callbacks confined to the owner's own queue (the main queue for the application's objects).
#pragma once

#include <atomic>
#include <memory>

class AGLifetime {
 public:
  class Guard {
   public:
    // A guard of no lifetime: never holds.
    Guard() = default;
    explicit operator bool() const {
      auto state = state_.lock();
      return state && state->load(std::memory_order_acquire);
    }

   private:
    friend class AGLifetime;
    explicit Guard(std::weak_ptr<const std::atomic<bool>> state) : state_(std::move(state)) {}
    std::weak_ptr<const std::atomic<bool>> state_;
  };

  AGLifetime() = default;
  ~AGLifetime() { end(); }
  AGLifetime(const AGLifetime&) = delete;
  AGLifetime& operator=(const AGLifetime&) = delete;

  Guard guard() const { return Guard(state_); }
  // From here on no guard of this lifetime holds.
  void end() { state_->store(false, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> state_ = std::make_shared<std::atomic<bool>>(true);
};
