// The base of a filter-data provider: the machinery (FilterEngine) calls the handlers; the
// provider uses the base services apply() and resumeFlow().
//
// Calls into a provider: startFilter, stopFilter and handleNewFlow run on the engine's provider
// queue, one at a time. handleNewFlow returns allow, drop or pause; a paused flow waits until the
// provider calls resumeFlow with allow or drop (from any thread, also before handleNewFlow has
// returned). The data handlers are for flows whose data the provider asked to see; the machinery
// here never asks for data, so they are called only by tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/netfilter/Filter.h"

namespace platform::netfilter {

class FilterEngine;

using FilterCompletion = std::function<void(std::optional<Error> error)>;

class FilterDataProvider : public std::enable_shared_from_this<FilterDataProvider> {
 public:
  virtual ~FilterDataProvider() = default;

  virtual void startFilter(FilterCompletion completion) = 0;
  virtual void stopFilter(StopReason reason, std::function<void()> completion) = 0;
  virtual NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) = 0;
  // Whether handleNewFlow, called now, returns at once: it waits for nothing (no disk, no lock held
  // for long, no send that may wait for room). A flow source may then submit from a thread that
  // must never wait (the one that reads the kernel's queue). No unless a provider says so.
  virtual bool answersNewFlowsAtOnce() const { return false; }
  virtual DataVerdict handleInboundData(const FilterFlowRef& flow, size_t offset, const Data& bytes);
  virtual DataVerdict handleOutboundData(const FilterFlowRef& flow, size_t offset, const Data& bytes);
  virtual DataVerdict handleInboundDataComplete(const FilterFlowRef& flow);
  virtual DataVerdict handleOutboundDataComplete(const FilterFlowRef& flow);

  // Makes settings the filter's rules (none removes them: every flow is then allowed). The
  // completion runs once, with an error when the settings are not valid or no machinery is attached.
  void apply(std::optional<FilterSettings> settings, FilterCompletion completion);
  // Gives a paused flow its verdict (allow or drop); a flow that is not paused is left alone.
  void resumeFlow(const FilterFlowRef& flow, const NewFlowVerdict& verdict);

 private:
  friend class FilterEngine;
  std::shared_ptr<FilterEngine> engine() const;
  mutable std::mutex mu_;
  std::weak_ptr<FilterEngine> engine_;
};

}  // namespace platform::netfilter
