/*
 * A dropped message leaves the stored time alone, so a steady stream still gets one through per
 * interval; exactly one interval later passes.
 */
#include "App/AntiVirus/Session/AGMessageThrottle.h"

bool AGMessageThrottle::accept(uint64_t id, platform::clock::TimePoint now) {
  auto it = last_.find(id);
  if (it != last_.end() && now - it->second < interval_) return false;
  last_[id] = now;
  return true;
}

std::optional<platform::clock::TimePoint> AGMessageThrottle::windowEnd(uint64_t id) const {
  auto it = last_.find(id);
  if (it == last_.end()) return std::nullopt;
  return it->second + interval_;
}
