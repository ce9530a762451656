/*
 * Forwards a provider's apply() and resumeFlow() to the engine it is attached to, and allows the
 * data in the handlers a provider does not override.
 */
#include "platform/netfilter/FilterDataProvider.h"

#include "platform/netfilter/FilterEngine.h"

namespace platform::netfilter {

DataVerdict FilterDataProvider::handleInboundData(const FilterFlowRef&, size_t, const Data&) {
  return DataVerdict::allowVerdict();
}
DataVerdict FilterDataProvider::handleOutboundData(const FilterFlowRef&, size_t, const Data&) {
  return DataVerdict::allowVerdict();
}
DataVerdict FilterDataProvider::handleInboundDataComplete(const FilterFlowRef&) { return DataVerdict::allowVerdict(); }
DataVerdict FilterDataProvider::handleOutboundDataComplete(const FilterFlowRef&) { return DataVerdict::allowVerdict(); }

// Returns a strong reference, so the engine lives through the caller's use of it; mu_ is released
// before the engine is called.
std::shared_ptr<FilterEngine> FilterDataProvider::engine() const {
  std::lock_guard lock(mu_);
  return engine_.lock();
}

void FilterDataProvider::apply(std::optional<FilterSettings> settings, FilterCompletion completion) {
  auto e = engine();
  if (!e) {
    if (completion)
      completion(Error::withDescription(kFilterErrorDomain, kFilterErrorConfigurationInternalError,
                                        "the filter provider is not attached to the filter machinery"));
    return;
  }
  e->apply(std::move(settings), std::move(completion));
}

// With no engine or a null flow this does nothing; unlike apply(), it has no completion to report
// that through.
void FilterDataProvider::resumeFlow(const FilterFlowRef& flow, const NewFlowVerdict& verdict) {
  if (auto e = engine(); e && flow) e->resume(flow, verdict);
}

}  // namespace platform::netfilter
