/*
 * Turns host names into canonical numeric addresses, from a fixed table or by getaddrinfo on one
 * worker thread. SystemHostResolver::addressesOf() returns the stored answer and queues the name
 * when that answer is missing or aged; run() looks queued names up one at a time without mu_,
 * stores the result and moves the generation on. Names meet as keyOf() text and addresses as
 * inet_ntop text, so plain string comparison is enough.
 */
#include "platform/netfilter/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace platform::netfilter {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names are looked up without a trailing dot and in lower case.
std::string keyOf(const std::string& name) {
  std::string k = lower(name);
  while (!k.empty() && k.back() == '.') k.pop_back();
  return k;
}

}  // namespace

std::string canonicalAddress(const std::string& text) {
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  std::string t = text;
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return {};
}

std::vector<std::string> resolveHost(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const char* s = nullptr;
    if (ai->ai_family == AF_INET)
      s = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6)
      s = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    if (s && std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  }
  ::freeaddrinfo(res);
  return out;
}

void StaticHostResolver::set(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  for (auto& a : addresses)
    if (auto c = canonicalAddress(a); !c.empty()) a = c;
  table_[keyOf(name)] = std::move(addresses);
  answersChanged();
}

std::vector<std::string> StaticHostResolver::addressesOf(const std::string& name) {
  if (auto c = canonicalAddress(name); !c.empty()) return {c};
  std::lock_guard lock(mu_);
  auto it = table_.find(keyOf(name));
  return it == table_.end() ? std::vector<std::string>{} : it->second;
}

// worker_ is declared last, so the mutex, condition variables and queue exist before run() starts.
SystemHostResolver::SystemHostResolver(clock::Duration refresh) : refresh_(refresh), worker_([this] { run(); }) {}

SystemHostResolver::~SystemHostResolver() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, or the worker could test it, miss the notify and sleep on.
    stop_ = true;
  }
  cv_.notify_all();
  // A lookup in progress is not interrupted; it ends within the resolver's own time-outs.
  worker_.join();
}

std::vector<std::string> SystemHostResolver::addressesOf(const std::string& name) {
  if (auto c = canonicalAddress(name); !c.empty()) return {c};
  std::string key = keyOf(name);
  if (key.empty()) return {};
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  bool stale = !e.answered || clock::now() - e.resolvedAt >= refresh_;
  // queued stays set until the lookup ends, so repeated asks add the name once. An answer six
  // minutes old, at the default five, is still returned while its refresh runs.
  if (stale && !e.queued) {
    e.queued = true;
    queue_.push_back(key);
    cv_.notify_one();
  }
  return e.addresses;
}

std::vector<std::string> SystemHostResolver::waitForAddresses(const std::string& name,
                                                             std::chrono::milliseconds timeout) {
  auto first = addressesOf(name);
  // A numeric name gets no entry, so waiting for one would use up the timeout.
  if (!canonicalAddress(name).empty()) return first;
  std::string key = keyOf(name);
  std::unique_lock lock(mu_);
  answered_.wait_for(lock, timeout, [&] { return entries_[key].answered; });
  return entries_[key].addresses;
}

void SystemHostResolver::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::string key = queue_.front();
    queue_.pop_front();
    lock.unlock();
    auto addresses = resolveHost(key);
    lock.lock();
    Entry& e = entries_[key];
    // A failed refresh keeps the last answer: a name does not stop matching because DNS is down.
    if (!addresses.empty() || !e.answered) e.addresses = std::move(addresses);
    // Set after a failed lookup too: waiters wake with an empty list, and the name is looked up
    // again only when asked for after refresh_ has passed.
    e.answered = true;
    e.queued = false;
    e.resolvedAt = clock::now();
    answersChanged();
    answered_.notify_all();
  }
}

}  // namespace platform::netfilter
