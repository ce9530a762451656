// How host-name rules meet flows that are known only by address.
//
// A new connection's first packet carries no host name, so a rule naming a host matches a flow
// when the flow's remote address is one of the addresses that name resolves to. The resolver
// answers from what it knows now and never blocks the caller: a numeric name is its own address;
// any other name is resolved in the background (the system's resolver: hosts file, then DNS) the
// first time it is asked for, and again every refresh interval, so a flow that arrives before the
// first answer is not matched by that rule (it goes on to the next rules and the provider).
// Addresses are in their canonical numeric text (inet_ntop).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"

namespace platform::netfilter {

// The canonical text of a numeric address, or empty when text is not one.
std::string canonicalAddress(const std::string& text);

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of name known now; the first call for a name starts its resolution.
  virtual std::vector<std::string> addressesOf(const std::string& name) = 0;
  // Starts resolving names ahead of the first flow.
  virtual void prefetch(const std::vector<std::string>& names) {
    for (auto& n : names) (void)addressesOf(n);
  }
  // Moves on whenever an answer of addressesOf may have changed (a name resolved or refreshed, a
  // table entry set), so that a caller that keeps answers knows when to ask again. Every resolver
  // calls answersChanged() when that happens.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 protected:
  void answersChanged() { generation_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> generation_{0};
};

// A fixed table (tests): numeric names resolve to themselves, other names to what the table says.
class StaticHostResolver final : public HostResolver {
 public:
  void set(const std::string& name, std::vector<std::string> addresses);
  std::vector<std::string> addressesOf(const std::string& name) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
};

class SystemHostResolver final : public HostResolver {
 public:
  explicit SystemHostResolver(clock::Duration refresh = std::chrono::minutes(5));
  ~SystemHostResolver() override;
  std::vector<std::string> addressesOf(const std::string& name) override;
  // Blocks until name has an answer (or the deadline passes); for callers that can wait.
  std::vector<std::string> waitForAddresses(const std::string& name, std::chrono::milliseconds timeout);

 private:
  struct Entry {
    std::vector<std::string> addresses;
    bool answered = false;
    bool queued = false;
    clock::TimePoint resolvedAt{};
  };
  void run();
  const clock::Duration refresh_;
  std::mutex mu_;
  std::condition_variable cv_, answered_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread worker_;
};

// getaddrinfo's answer for name, canonical and without duplicates (empty when it has none).
std::vector<std::string> resolveHost(const std::string& name);

}  // namespace platform::netfilter
