/*
 * Switches the filter extension on and off and answers its question about each network flow.
 * Enabling activates the extension first and then registers a FlowJudge over the link; from then
 * on the extension calls the judge, which checks the flow against the script and replies whether
 * to drop it. The judge shares the Drops counter with AGMonitorFilter, which is how the total and
 * the drop observer learn of its verdicts. When the link breaks, a delayed step on the queue
 * registers the same judge again for as long as the filter is switched on.
 */
#include "peers/AGMonitor/AGMonitorFilter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterConnection.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterInterfaces.h"
#include "peers/AGMonitor/AGMonitorStandin.h"
#include "platform/netfilter/HostResolver.h"
#include "platform/netfilter/SystemExtension.h"
#include "platform/proc/self/SelfExecutable.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr auto kRegisterTimeout = std::chrono::seconds(20);

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The judge the extension asks.
class FlowJudge final : public platform::xpc::ExportedObject {
 public:
  FlowJudge(peer::Recorder& recorder, std::shared_ptr<AGMonitorFilter::Drops> drops)
      : recorder_(recorder), drops_(std::move(drops)) {}

  // The reply carries one boolean, true to drop the flow. A question with another selector or
  // without a dictionary gets false, so what can't be read is let through. Missing text fields are
  // taken as empty strings.
  void invoke(const std::string& selector, const Array& args, platform::xpc::Reply reply) override {
    if (selector != kAGFilterFlowSelector || args.empty() || !args[0].asDictionary()) {
      reply(Array{Value(false)});
      return;
    }
    const Dictionary& flow = *args[0].asDictionary();
    Dictionary script = currentScript();
    const Value& filter = script["filter"];
    std::string address = flow["remoteAddress"].asString() ? *flow["remoteAddress"].asString() : "";
    std::string host = flow["remoteHostname"].asString() ? *flow["remoteHostname"].asString() : "";
    std::string source = flow["sourceAppIdentifier"].asString() ? *flow["sourceAppIdentifier"].asString() : "";
    std::string port = flow["remotePort"].asString() ? *flow["remotePort"].asString() : "";
    if (filter["exitOnQuestion"].boolValue()) {
      recorder_.record("filter " + address + ":" + port + " exit " + source);
      ::_exit(3);
    }
    bool drop = isRisky(filter["riskyHosts"], host, address);
    if (filter["hang"].boolValue()) {
      recorder_.record("filter " + address + ":" + port + " hang " + source);
      std::lock_guard lock(mu_);
      // The reply is kept so that the question stays open. Nothing here takes it out again, so it
      // lives as long as the judge.
      held_.push_back(std::move(reply));
      return;
    }
    // Counted before the reply goes out, so the total already includes this drop when the
    // extension hears the verdict.
    if (drop) drops_->add();
    recorder_.record("filter " + address + ":" + port + (drop ? " drop " : " allow ") + source);
    reply(Array{Value(drop)});
  }

 private:
  // The script as its file holds it now, read again only when the file has changed (a real
  // monitor answers from what it holds in memory).
  Dictionary currentScript() {
    struct stat st {};
    // Without a script file the script is empty, which gives no risky hosts, and flows are
    // allowed.
    if (::stat(peer::scriptPathFor(kAGMonitorProgram).c_str(), &st) != 0) return {};
    // A file swapped in by renaming shows up as a new inode, and one rewritten in place at the
    // same length as new times. The times are whole nanoseconds: 5 s and 7 ns give 5000000007.
    auto key = std::make_tuple(uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                               int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                               int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
    {
      std::lock_guard lock(mu_);
      if (scriptKey_ == key) return script_;
    }
    // Read outside the lock so other questions need not wait for the file. The key was taken
    // before the read: if the file changes in between, the next question sees a different key and
    // reads again.
    Dictionary script = peer::readScript(kAGMonitorProgram);
    std::lock_guard lock(mu_);
    scriptKey_ = key;
    script_ = script;
    return script;
  }

  // Tries the cheapest match first: the host name without regard to case, then a numeric entry
  // against the flow's address, and only then the addresses the name resolves to.
  bool isRisky(const Value& list, const std::string& host, const std::string& address) {
    const Array* risky = list.asArray();
    if (!risky) return false;
    // Both sides go through canonicalAddress, so that two spellings of one address can compare
    // equal as text.
    std::string flowAddress = platform::netfilter::canonicalAddress(address);
    for (const Value& v : *risky) {
      const std::string* name = v.asString();
      if (!name || name->empty()) continue;
      if (!host.empty() && lower(*name) == lower(host)) return true;
      std::string numeric = platform::netfilter::canonicalAddress(*name);
      if (!numeric.empty()) {
        if (numeric == flowAddress) return true;
        continue;
      }
      std::vector<std::string> addresses;
      {
        std::lock_guard lock(mu_);
        auto it = resolved_.find(*name);
        if (it != resolved_.end()) addresses = it->second;
      }
      // Empty means either not looked up yet or nothing found, so a name that failed to resolve is
      // tried again at the next question. Addresses once found are kept for the judge's lifetime.
      if (addresses.empty()) {
        // The lookup may take long, so it runs without the lock.
        addresses = platform::netfilter::resolveHost(*name);
        std::lock_guard lock(mu_);
        resolved_[*name] = addresses;
      }
      for (auto& a : addresses)
        if (a == flowAddress) return true;
    }
    return false;
  }

  peer::Recorder& recorder_;
  std::shared_ptr<AGMonitorFilter::Drops> drops_;
  // Guards the four members below; it is not held during file reads, lookups or replies.
  std::mutex mu_;
  std::vector<platform::xpc::Reply> held_;
  std::map<std::string, std::vector<std::string>> resolved_;
  std::optional<std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>> scriptKey_;
  Dictionary script_;
};

}  // namespace

void AGMonitorFilter::Drops::add() {
  count.fetch_add(1);
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    // Copied under the lock and called after it is released, so an observer may itself call onDrop
    // without a deadlock.
    fn = observer;
  }
  if (fn) fn();
}

void AGMonitorFilter::onDrop(std::function<void()> observer) {
  std::lock_guard lock(drops_->mu);
  drops_->observer = std::move(observer);
}

AGMonitorFilter::AGMonitorFilter(peer::Recorder& recorder, platform::dispatch::Queue queue)
    : recorder_(recorder),
      queue_(std::move(queue)),
      link_(AGNetworkFilterConnection::create(nullptr)) {
  judge_ = std::make_shared<FlowJudge>(recorder_, drops_);
  // The flag is shared and outlives this object, so the delayed step can test it before calling
  // registerAgain.
  link_->setConnectionLostHandler([this, alive = alive_] {
    queue_.after(std::chrono::seconds(1), [this, alive] {
      if (*alive) registerAgain();
    });
  });
}

AGMonitorFilter::~AGMonitorFilter() {
  *alive_ = false;
  // The handler goes first, so that closing the link here does not set off a new registration.
  link_->setConnectionLostHandler({});
  link_->invalidateConnection();
}

// The flag holds the wish and the link the actual state, so this is false while a broken link
// waits to be registered again.
bool AGMonitorFilter::isEnabled() const { return enabled_.load() && link_->isEstablished(); }

// On the queue, a second after the link broke (or after the last attempt failed).
void AGMonitorFilter::registerAgain() {
  // The filter may have been switched off, or the link restored, during the second of waiting.
  if (!enabled_ || link_->isEstablished()) return;
  recorder_.record("filter registering again");
  link_->registerFlowFilterHandler(judge_, extensionBundlePath(), [this, alive = alive_](bool ok) {
    if (ok && *alive) recorder_.record("filter registered again");
  });
}

std::string AGMonitorFilter::extensionBundlePath() {
  auto self = platform::proc::selfExecutable();
  if (!self) return {};
  // <AGMonitor.app>/Contents/MacOS/AGMonitor
  std::filesystem::path exe(*self);
  // Two steps up from the program lead to Contents: /X/AGMonitor.app/Contents/MacOS/AGMonitor
  // gives /X/AGMonitor.app/Contents.
  return (exe.parent_path().parent_path() / "Library" / "SystemExtensions" / kAGNetworkFilterExtensionBundleName).string();
}

bool AGMonitorFilter::shipsExtension() {
  std::error_code ec;
  // With the error code, a path that can't be examined counts as absent instead of throwing.
  return std::filesystem::exists(extensionBundlePath() + "/Contents/Info.plist", ec);
}

void AGMonitorFilter::enable(std::function<void(std::optional<platform::Error>)> completion) {
  // An activation failure, the registration's answer and the timeout can each end the attempt. The
  // first to flip this flag decides, and later ones return at once, so completion runs a single
  // time.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, once, completion](std::optional<platform::Error> error) {
    if (once->exchange(true)) return;
    enabled_ = !error;
    if (error) {
      recorder_.record("filter enable failed " + error->description());
      // A failed attempt also lets go of the link, so that a late registration does not linger
      // while the filter counts as off.
      link_->invalidateConnection();
    } else {
      recorder_.record("filter enabled");
    }
    queue_.async([completion, error] {
      if (completion) completion(error);
    });
  };
  auto activationError = [](const std::string& why) {
    return platform::Error::withDescription(kAGNetworkFilterActivationErrorDomain, kAGNetworkFilterActivationFailed, why);
  };
  std::string bundle = extensionBundlePath();
  if (auto s = platform::netfilter::activateSystemExtension(bundle); !s) {
    finish(activationError(s.error().localizedDescription()));
    return;
  }
  link_->registerFlowFilterHandler(judge_, bundle,
                                   [finish, activationError](bool ok) {
                                     if (ok)
                                       finish(std::nullopt);
                                     else
                                       finish(activationError("the filter extension did not take the registration"));
                                   });
  // This timer is not cancelled; after an earlier answer its call to finish does nothing.
  platform::dispatch::Queue::global().after(kRegisterTimeout, [finish, activationError] {
    finish(activationError("the filter extension did not answer"));
  });
}

void AGMonitorFilter::disable() {
  // Cleared before the link is closed, so that a retry set off by the closing finds the filter off
  // and stops.
  enabled_ = false;
  link_->invalidateConnection();
  if (auto s = platform::netfilter::deactivateSystemExtension(extensionBundlePath()); !s)
    recorder_.record("filter disable failed " + s.error().description());
  else
    recorder_.record("filter disabled");
}
