/*
 * Decides new flows against an ordered rule list and passes the ones marked FilterData to a
 * provider on a serial queue. apply() swaps in settings together with their compiled rules;
 * submit() matches under mu_, answers Allow and Drop at once, and otherwise stores the handler in
 * pending_ before posting handleNewFlow. The entry in pending_ is the right to answer: the
 * returned verdict, resume(), expireDue() or stop() takes it out under mu_, and the one that took
 * it calls the handler. Handlers and provider calls run without mu_, which is not recursive, so
 * they can call back into the engine.
 */
#include "platform/netfilter/FilterEngine.h"

#include <algorithm>
#include <cctype>

#include "platform/log/Log.h"

namespace platform::netfilter {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool validPort(const std::string& port) {
  if (port.empty()) return true;
  // Both tests protect stoul: letters would make it throw, and it would accept signs or leading
  // spaces. "123456" fails on length, while "70000" gets through here and fails the range test
  // below.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(port) <= 65535;
}

FlowOutcome outcomeOf(const NewFlowVerdict& v) {
  return v.kind == NewFlowVerdict::Kind::Drop ? FlowOutcome::Drop : FlowOutcome::Allow;
}

}  // namespace

std::shared_ptr<FilterEngine> FilterEngine::create(std::shared_ptr<FilterDataProvider> provider,
                                                   FilterEngineOptions options) {
  std::shared_ptr<FilterEngine> engine(new FilterEngine(std::move(provider), std::move(options)));
  // The back pointer is set here because no shared_ptr to the engine exists while its constructor
  // runs. provider must not be null.
  std::lock_guard lock(engine->provider_->mu_);
  engine->provider_->engine_ = engine;
  return engine;
}

FilterEngine::FilterEngine(std::shared_ptr<FilterDataProvider> provider, FilterEngineOptions options)
    : provider_(std::move(provider)),
      options_([&] {
        // options_ is const, so the default goes in before the move; the rest of the class uses
        // the resolver without a null test.
        if (!options.resolver) options.resolver = std::make_shared<SystemHostResolver>();
        return std::move(options);
      }()),
      queue_(dispatch::Queue::serial("com.veltrano.netfilter.provider")) {}

FilterEngine::~FilterEngine() = default;

void FilterEngine::start(FilterCompletion completion) {
  auto self = shared_from_this();
  post([self, completion = std::move(completion)] {
    self->provider_->startFilter([completion](std::optional<Error> error) {
      if (completion) completion(std::move(error));
    });
  });
}

void FilterEngine::stop(StopReason reason, std::function<void()> completion) {
  std::map<uint64_t, Pending> waiting;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked section that empties pending_: a submit() that comes later sees it
    // and allows its flow, so no entry can be added after the swap.
    stopped_ = true;
    waiting.swap(pending_);
  }
  for (auto& [id, p] : waiting)
    if (p.handler) p.handler(FlowOutcome::Allow);
  auto self = shared_from_this();
  post([self, reason, completion = std::move(completion)] {
    self->provider_->stopFilter(reason, [completion] {
      if (completion) completion();
    });
  });
}

std::optional<FilterSettings> FilterEngine::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

size_t FilterEngine::pausedFlowCount() const {
  std::lock_guard lock(mu_);
  return size_t(std::count_if(pending_.begin(), pending_.end(), [](const auto& p) { return p.second.paused; }));
}

void FilterEngine::apply(std::optional<FilterSettings> settings, FilterCompletion completion) {
  if (settings) {
    for (auto& rule : settings->rules) {
      // All ports are tested before anything changes, so a refused configuration leaves the
      // earlier settings in force.
      if (!validPort(rule.networkRule.remoteEndpoint.port)) {
        if (completion)
          completion(Error::withDescription(kFilterErrorDomain, kFilterErrorConfigurationInvalid,
                                            "invalid port \"" + rule.networkRule.remoteEndpoint.port + "\" in a rule"));
        return;
      }
    }
    std::vector<std::string> names;
    for (auto& rule : settings->rules)
      if (!rule.networkRule.remoteEndpoint.hostname.empty()) names.push_back(rule.networkRule.remoteEndpoint.hostname);
    options_.resolver->prefetch(names);
  }
  {
    std::lock_guard lock(mu_);
    // compiled_ points into settings_->rules, so the two are replaced under one lock, and
    // settings_ must not change without rebuilding compiled_.
    settings_ = std::move(settings);
    compiled_.clear();
    // An empty value equals no generation, so the next flow makes resolveRulesLocked() fill in the
    // new rules' addresses, even within a second of the last asking.
    resolvedGeneration_.reset();
    if (settings_)
      for (auto& rule : settings_->rules)
        compiled_.push_back({&rule, canonicalAddress(rule.networkRule.remoteEndpoint.hostname), {}});
  }
  if (completion) completion(std::nullopt);
}

bool FilterEngine::matches(const NetworkRule& rule, const FilterFlow& flow) const {
  return matches(rule, flow, canonicalAddress(flow.remoteEndpoint.hostname),
                 canonicalAddress(rule.remoteEndpoint.hostname), nullptr);
}

bool FilterEngine::matches(const NetworkRule& rule, const FilterFlow& flow, const std::string& address,
                           const std::string& hostAddress, const std::vector<std::string>* addresses) const {
  if (rule.protocol != FlowProtocol::Any && rule.protocol != flow.protocol) return false;
  if (rule.direction != FlowDirection::Any && rule.direction != flow.direction) return false;
  const std::string& port = rule.remoteEndpoint.port;
  if (!port.empty() && port != "0" && port != flow.remoteEndpoint.port) return false;
  const std::string& host = rule.remoteEndpoint.hostname;
  if (host.empty()) return true;
  if (!flow.remoteHostname.empty() && equalsIgnoringCase(host, flow.remoteHostname)) return true;
  if (address.empty()) return false;
  // A numeric host is its own address: no resolver is asked.
  if (!hostAddress.empty()) return hostAddress == address;
  if (addresses) return std::find(addresses->begin(), addresses->end(), address) != addresses->end();
  auto asked = options_.resolver->addressesOf(host);
  return std::find(asked.begin(), asked.end(), address) != asked.end();
}

void FilterEngine::resolveRulesLocked() const {
  // Asked again at least this often: a resolver refreshes an answer that has aged when asked.
  constexpr auto kAskAgain = std::chrono::seconds(1);
  uint64_t generation = options_.resolver->generation();
  auto now = clock::now();
  // Asked 0.3 s ago at generation 7 and still at 7, the kept addresses stand; at generation 8, or
  // after 1 s, the names are asked again.
  if (resolvedGeneration_ == generation && now - resolvedAt_ < kAskAgain) return;
  // The generation read before asking: an answer that changes meanwhile is asked for again.
  resolvedGeneration_ = generation;
  resolvedAt_ = now;
  for (auto& c : compiled_) {
    const std::string& host = c.rule->networkRule.remoteEndpoint.hostname;
    // Empty and numeric hosts are skipped: matches() settles them before it looks at the list.
    if (!host.empty() && c.address.empty()) c.resolved = options_.resolver->addressesOf(host);
  }
}

FilterAction FilterEngine::actionFor(const FilterFlow& flow) const {
  // The flow's address in canonical form, once for all the rules.
  const std::string address = canonicalAddress(flow.remoteEndpoint.hostname);
  resolveRulesLocked();
  for (auto& c : compiled_)
    if (matches(c.rule->networkRule, flow, address, c.address, &c.resolved)) return c.rule->action;
  return settings_->defaultAction;
}

std::optional<FlowOutcome> FilterEngine::outcomeWithoutProvider(const FilterFlow& flow) const {
  std::lock_guard lock(mu_);
  if (stopped_ || !settings_) return FlowOutcome::Allow;
  FilterAction action = actionFor(flow);
  if (action == FilterAction::FilterData) return std::nullopt;
  return action == FilterAction::Drop ? FlowOutcome::Drop : FlowOutcome::Allow;
}

void FilterEngine::submit(FilterFlowRef flow, OutcomeHandler handler) {
  if (!flow) return;
  FilterAction action = FilterAction::Allow;
  {
    std::unique_lock lock(mu_);
    if (stopped_ || !settings_) {
      lock.unlock();
      if (handler) handler(FlowOutcome::Allow);
      return;
    }
    action = actionFor(*flow);
    if (action == FilterAction::FilterData) {
      // Counts every unanswered flow, paused or not: with the default of 1024, the next flow is
      // allowed while 1024 wait.
      if (pending_.size() >= options_.maxPausedFlows) {
        lock.unlock();
        AG_LOG_PLAIN("netfilter: %zu flows wait for the provider already; %@ is allowed", options_.maxPausedFlows, flow);
        if (handler) handler(FlowOutcome::Allow);
        return;
      }
      Pending p;
      p.flow = flow;
      p.handler = std::move(handler);
      // Stored before the post, so that a resume() during handleNewFlow finds the entry.
      // Identifiers must differ between waiting flows, since an equal one would replace the entry
      // and its handler.
      pending_[flow->identifier()] = std::move(p);
    }
  }
  if (action != FilterAction::FilterData) {
    if (handler) handler(action == FilterAction::Drop ? FlowOutcome::Drop : FlowOutcome::Allow);
    return;
  }
  std::weak_ptr<FilterEngine> weak = shared_from_this();
  // The calling thread asks the provider itself when its queue is idle.
  post([weak, flow] {
    auto self = weak.lock();
    if (!self) return;
    NewFlowVerdict verdict = self->provider_->handleNewFlow(flow);
    OutcomeHandler done;
    FlowOutcome outcome = FlowOutcome::Allow;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->pending_.find(flow->identifier());
      if (it == self->pending_.end()) return;  // settled by stop()
      // A final verdict from handleNewFlow wins. If it returned Pause but resume() came first with
      // Drop, early holds that Drop and the flow is settled now; only a Pause with no early
      // verdict waits.
      if (verdict.kind != NewFlowVerdict::Kind::Pause || it->second.early) {
        outcome = outcomeOf(verdict.kind != NewFlowVerdict::Kind::Pause ? verdict : *it->second.early);
        done = std::move(it->second.handler);
        self->pending_.erase(it);
      } else {
        it->second.paused = true;
        it->second.expiresAt = clock::now() + self->options_.pausedFlowTimeout;
        // A later deadline needs no timer of its own: with a look armed for second 10, a flow due
        // at 12 is found then and armed next.
        if (!self->expiryArmed_ || it->second.expiresAt < *self->expiryArmed_)
          self->armExpiryLocked(it->second.expiresAt);
      }
    }
    if (done) done(outcome);
  }, true);
}

void FilterEngine::post(dispatch::Block block, bool inlineWhenIdle) {
  // Zero before the add means none of our blocks waits or runs, so running inline cannot overtake
  // an earlier one.
  bool idle = posted_->fetch_add(1) == 0;
  auto counted = [posted = posted_, block = std::move(block)] {
    struct Done {
      std::atomic<size_t>& n;
      ~Done() { --n; }
    } done{*posted};
    block();
  };
  // On an idle queue the block runs on this thread, as the queue's block: no hand-off to a worker.
  if (inlineWhenIdle && idle && !queue_.isCurrent() && queue_.runIfIdle(counted)) return;
  queue_.async(std::move(counted));
}

void FilterEngine::resume(const FilterFlowRef& flow, const NewFlowVerdict& verdict) {
  if (verdict.kind == NewFlowVerdict::Kind::Pause) return;
  OutcomeHandler done;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(flow->identifier());
    if (it == pending_.end()) return;
    // handleNewFlow has not returned yet. The verdict is left for submit()'s block to pick up, and
    // the first one left is kept.
    if (!it->second.paused) {
      if (!it->second.early) it->second.early = verdict;
      return;
    }
    done = std::move(it->second.handler);
    pending_.erase(it);
  }
  if (done) done(outcomeOf(verdict));
}

void FilterEngine::armExpiryLocked(clock::TimePoint deadline) {
  expiryArmed_ = deadline;
  std::weak_ptr<FilterEngine> weak = shared_from_this();
  dispatch::Queue::global().afterDeadline(deadline, [weak] {
    if (auto engine = weak.lock()) engine->expireDue();
  });
}

void FilterEngine::expireDue() {
  std::vector<Pending> due;
  {
    std::lock_guard lock(mu_);
    expiryArmed_.reset();
    auto now = clock::now();
    std::optional<clock::TimePoint> next;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An unpaused flow has no deadline yet; its default expiresAt must not be read as one that
      // has passed.
      if (!it->second.paused) {
        ++it;
      } else if (it->second.expiresAt <= now) {
        due.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        // With deadlines at 8, 12 and 15 and now at 10, the first is allowed and the next look is
        // armed for 12.
        if (!next || it->second.expiresAt < *next) next = it->second.expiresAt;
        ++it;
      }
    }
    if (next) armExpiryLocked(*next);
  }
  for (auto& p : due) {
    AG_LOG_PLAIN("netfilter: no verdict for %@ within %.0f s; allowed", p.flow,
                 std::chrono::duration<double>(options_.pausedFlowTimeout).count());
    if (p.handler) p.handler(FlowOutcome::Allow);
  }
}

}  // namespace platform::netfilter
