// The content-filter machinery: it holds one filter-data provider and its settings, and decides
// every new flow that a flow source (the netfilter queue, or a test's synthetic flows) submits.
//
// A submitted flow is matched against the settings' rules in order (the first match decides; see
// matches()); a rule's Allow or Drop is final at once, on the submitting thread. A flow that no
// rule matches gets the default action; FilterData hands it to the provider's handleNewFlow on the
// provider queue (on the submitting thread, as the queue's block, when the queue is idle: submit
// then returns once handleNewFlow has). A paused flow is settled by the provider's resumeFlow. The
// outcome handler runs exactly once per flow, on whichever thread settles it.
//
// Limits that keep one stuck judge from stalling the machine's network (the flow is allowed):
// - at most maxPausedFlows flows wait for the provider at a time; a flow beyond that is allowed
//   without being handed over;
// - a paused flow that is not resumed within pausedFlowTimeout (platform clock) is allowed;
// - stop() allows every flow that still waits.
// Before settings are applied, and after they are removed, every flow is allowed.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/netfilter/FilterDataProvider.h"
#include "platform/netfilter/HostResolver.h"

namespace platform::netfilter {

enum class FlowOutcome { Allow, Drop };

struct FilterEngineOptions {
  size_t maxPausedFlows = 1024;
  clock::Duration pausedFlowTimeout = std::chrono::seconds(10);
  // How host-name rules learn addresses; a SystemHostResolver when none.
  std::shared_ptr<HostResolver> resolver;
};

class FilterEngine : public std::enable_shared_from_this<FilterEngine> {
 public:
  using OutcomeHandler = std::function<void(FlowOutcome outcome)>;

  static std::shared_ptr<FilterEngine> create(std::shared_ptr<FilterDataProvider> provider,
                                              FilterEngineOptions options = {});
  ~FilterEngine();
  FilterEngine(const FilterEngine&) = delete;
  FilterEngine& operator=(const FilterEngine&) = delete;

  // Calls the provider's startFilter (on the provider queue); completion gets its result.
  void start(FilterCompletion completion);
  // Allows every waiting flow, then calls the provider's stopFilter; completion runs after it.
  void stop(StopReason reason, std::function<void()> completion = {});

  void submit(FilterFlowRef flow, OutcomeHandler handler);
  // The outcome submit would give flow without the provider (no settings, stopped, a rule, or a
  // default action other than FilterData), or none when the provider would be asked. Rules look
  // only at where a flow goes, so a source can settle such a flow before learning who opened it.
  std::optional<FlowOutcome> outcomeWithoutProvider(const FilterFlow& flow) const;

  // Whether submit returns at once now: the provider says it answers at once
  // (FilterDataProvider::answersNewFlowsAtOnce); it is asked on the submitting thread only while
  // its queue is idle, else on its queue.
  bool providerAnswersAtOnce() const { return provider_->answersNewFlowsAtOnce(); }

  std::optional<FilterSettings> settings() const;
  // Flows the provider paused and that wait for their verdict or their time-out.
  size_t pausedFlowCount() const;
  const std::shared_ptr<FilterDataProvider>& provider() const { return provider_; }
  dispatch::Queue providerQueue() const { return queue_; }

  // Whether rule matches flow: the protocol (any, or equal), the direction (any, or equal), the
  // port ("0" or "" any, else equal to the remote port) and the host (empty any; else the flow's
  // host name, compared without case, or its remote address among the name's addresses).
  bool matches(const NetworkRule& rule, const FilterFlow& flow) const;

 private:
  friend class FilterDataProvider;
  FilterEngine(std::shared_ptr<FilterDataProvider> provider, FilterEngineOptions options);
  // A rule as it is matched: what its host says without a resolver is worked out once, when the
  // settings are applied, not for every flow; the addresses of a host name are the resolver's
  // answer, kept until the resolver's answers change (and asked again now and then, since a
  // resolver refreshes a name when it is asked for it).
  struct CompiledRule {
    const FilterRule* rule;
    std::string address;  // the host in canonical form when it is a numeric address, else empty
    std::vector<std::string> resolved;  // a host name's addresses
  };
  void apply(std::optional<FilterSettings> settings, FilterCompletion completion);
  // address: the flow's remote address in canonical form (empty when it is not numeric);
  // hostAddress: the rule's host in canonical form when it is numeric; addresses: a host name's
  // addresses (see CompiledRule), or none to ask the resolver.
  bool matches(const NetworkRule& rule, const FilterFlow& flow, const std::string& address,
               const std::string& hostAddress, const std::vector<std::string>* addresses) const;
  // Asks the resolver again for the rules' host names when its answers changed or a while has
  // passed; mu_ held.
  void resolveRulesLocked() const;
  // What the settings say of flow (the first matching rule's action, or the default); mu_ held.
  FilterAction actionFor(const FilterFlow& flow) const;
  void resume(const FilterFlowRef& flow, const NewFlowVerdict& verdict);
  // Allows the paused flows whose time-out has passed and arms the next look for the others.
  void expireDue();
  void armExpiryLocked(clock::TimePoint deadline);
  // Hands block to the provider queue; with inlineWhenIdle, when none of ours waits or runs there
  // and the queue is idle, runs it on the calling thread as the queue's block (never waiting for
  // the queue).
  void post(dispatch::Block block, bool inlineWhenIdle = false);
  struct Pending {
    FilterFlowRef flow;
    OutcomeHandler handler;
    bool paused = false;                 // handleNewFlow returned pause
    std::optional<NewFlowVerdict> early;  // resumed before handleNewFlow returned
    clock::TimePoint expiresAt{};         // once paused: allowed when the platform clock reaches it
  };

  const std::shared_ptr<FilterDataProvider> provider_;
  const FilterEngineOptions options_;
  dispatch::Queue queue_;
  mutable std::mutex mu_;
  std::optional<FilterSettings> settings_;
  mutable std::vector<CompiledRule> compiled_;  // settings_'s rules, in order
  mutable std::optional<uint64_t> resolvedGeneration_;  // the resolver's, when compiled_ was resolved
  mutable clock::TimePoint resolvedAt_{};
  std::map<uint64_t, Pending> pending_;
  // One look at the paused flows' time-outs is scheduled at a time, for the earliest of them.
  std::optional<clock::TimePoint> expiryArmed_;
  bool stopped_ = false;
  // Blocks post() handed to the provider queue and not yet finished (shared with those blocks).
  const std::shared_ptr<std::atomic<size_t>> posted_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace platform::netfilter
