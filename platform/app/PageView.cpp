/*
 * Passes each appearing page to one replaceable function pointer, and does nothing while none is
 * set.
 */
#include "platform/app/PageView.h"

#include <atomic>

namespace platform::app {

namespace {
std::atomic<PageAppearHook> gHook{nullptr};
}

PageAppearHook setPageAppearHook(PageAppearHook hook) { return gHook.exchange(hook, std::memory_order_acq_rel); }

void pageDidAppear(const std::vector<std::string>& classChain, const std::optional<std::string>& title) {
  // Loaded once, so a concurrent removal cannot turn it null between test and call.
  if (PageAppearHook hook = gHook.load(std::memory_order_acquire)) hook(classChain, title);
}

}  // namespace platform::app
