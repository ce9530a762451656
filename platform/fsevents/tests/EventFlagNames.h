// Short names of the event flags for the tables of the stream's tests.
#pragma once

#include <cstdint>

#include "platform/fsevents/EventStream.h"

namespace platform::fsevents::testing {

inline constexpr uint32_t C = kEventFlagItemCreated, M = kEventFlagItemModified, R = kEventFlagItemRenamed,
                          D = kEventFlagItemRemoved, DIR = kEventFlagItemIsDir;

}  // namespace platform::fsevents::testing
