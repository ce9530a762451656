// Network states for the tests and a turn of the main run loop that lets every reading and
// notification already under way finish.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/dispatch/Queue.h"
#include "platform/net/Reachability/NetworkState.h"
#include "platform/runloop/RunLoop.h"

namespace dorn_network_test {

using namespace platform::reachability;

inline InterfaceAddress v4(const char* text, int prefix, const char* broadcast = nullptr) {
  InterfaceAddress a;
  a.family = AF_INET;
  inet_pton(AF_INET, text, a.bytes.data());
  a.prefixLength = uint8_t(prefix);
  if (broadcast) {
    std::array<uint8_t, 4> b;
    inet_pton(AF_INET, broadcast, b.data());
    a.broadcast = b;
  }
  return a;
}

// lo plus one wired interface with a default route.
inline NetworkState online(const char* name = "eth0", const char* address = "192.168.1.20", int index = 2) {
  NetworkState s;
  s.interfaces.push_back({1, "lo", true, true, true, {v4("127.0.0.1", 8)}});
  s.interfaces.push_back({index, name, true, true, false, {v4(address, 24, "192.168.1.255")}});
  s.defaultRoutes.push_back({AF_INET, index, 100});
  return s;
}

inline NetworkState offline() {
  NetworkState s = online();
  s.defaultRoutes.clear();
  s.interfaces[1].running = false;
  return s;
}

// Runs the main loop until the blocks performed so far, then the readings on readingQueue, then
// the main-queue blocks they posted, have all run.
inline void settle(const platform::dispatch::Queue& readingQueue) {
  auto& loop = platform::runloop::RunLoop::main();
  auto deadline = platform::clock::now() + std::chrono::seconds(10);
  bool performed = false;
  loop.performBlock([&] { performed = true; });
  ASSERT_TRUE(loop.runUntil([&] { return performed; }, deadline));
  readingQueue.sync([] {});
  bool drained = false;
  platform::dispatch::Queue::main().async([&] { drained = true; });
  ASSERT_TRUE(loop.runUntil([&] { return drained; }, deadline));
}

}  // namespace dorn_network_test
