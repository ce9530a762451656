// One registration of the CPU throttle: its id and its limit (a fraction of one processor).
#pragma once

#include <cstdint>

struct CPUThrottleItem {
  int64_t ID = 0;
  double maxCPUUsage = 0;
  bool operator==(const CPUThrottleItem&) const = default;
};
