// A gate for callbacks that may be called on one thread while another removes them.
//
// A caller runs the callback only inside a pass (enter() true ... exit()); close() shuts the gate
// and waits until every pass held on another thread has ended. So once close() returns the
// callback is not running (unless close() was called from inside it, on the same thread) and it
// never starts again, whether a call to it was pending or not.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dispatch {

class CallGate {
 public:
  // True when the gate is open; the caller then runs the callback and calls exit().
  bool enter();
  void exit();
  // Shuts the gate and waits for passes held on other threads. True when no pass is held at all
  // afterwards (false when the calling thread holds one: it was called from the callback).
  bool close();
  bool isOpen() const;

  // enter() and exit() in a scope.
  class Pass {
   public:
    explicit Pass(CallGate& gate) : gate_(gate), entered_(gate.enter()) {}
    ~Pass() {
      if (entered_) gate_.exit();
    }
    explicit operator bool() const { return entered_; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    CallGate& gate_;
    bool entered_;
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  // The threads in a pass, once per pass: the first ones in place (a gate made for one callback
  // then needs no allocation for its passes), any more in overflow_.
  static constexpr size_t kInPlace = 2;
  std::thread::id inPlace_[kInPlace];
  size_t inPlaceCount_ = 0;
  std::vector<std::thread::id> overflow_;
};

}  // namespace platform::dispatch
