// Drops messages of one id that come too close together: a message arriving less than the
// interval after the last accepted message of its id is dropped whole; an accepted one becomes the
// new reference. Ids are independent. Times are the platform clock's (monotonic).
//
// Thread-safety: none; one thread (the page's).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/clock/Clock.h"

class AGMessageThrottle {
 public:
  explicit AGMessageThrottle(platform::clock::Duration interval) : interval_(interval) {}
  // True when a message of id arriving at now passes (and is taken as the new reference).
  bool accept(uint64_t id, platform::clock::TimePoint now);
  bool accept(uint64_t id) { return accept(id, platform::clock::now()); }
  // When the window of the last accepted message of id ends (none before the first one).
  std::optional<platform::clock::TimePoint> windowEnd(uint64_t id) const;
  // Takes a message of id handled at now as the new reference, whatever the window says.
  void markAccepted(uint64_t id, platform::clock::TimePoint now) { last_[id] = now; }

 private:
  platform::clock::Duration interval_;
  std::map<uint64_t, platform::clock::TimePoint> last_;
};
