// Waits for the process's log to show a line containing a text (tests): observes the logger from
// its creation on, so a line logged between the action and the wait is not missed. waitFor blocks
// the calling thread: on the GUI thread, wait for lines that main-queue work logs with the event
// loop running instead (waitUntil of the GUI test helpers, with count()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class LogWaiter {
 public:
  LogWaiter();
  ~LogWaiter();
  LogWaiter(const LogWaiter&) = delete;
  LogWaiter& operator=(const LogWaiter&) = delete;

  // Waits until at least count lines contain text.
  bool waitFor(const std::string& text, size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lines containing text so far.
  size_t count(const std::string& text) const;
  std::vector<std::string> lines() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  uint64_t id_;
};
