// Speed ratios of alternating rounds (reference time / ours: above 1 means ours is faster), one per
// round, summed up as their median and their spread (the lowest and the highest), so that a busy
// moment of a shared machine shows as a wide spread instead of moving the figure unseen.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/Median.h"

namespace bench {

struct RoundRatios {
  double median = 0, low = 0, high = 0;
  size_t rounds = 0;
};

// ours[i] and reference[i] are the times of round i.
inline RoundRatios roundRatios(const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(ours.size(), reference.size()); ++i)
    if (ours[i] > 0) ratios.push_back(reference[i] / ours[i]);
  RoundRatios r;
  if (ratios.empty()) return r;
  r.median = median(ratios);
  r.low = *std::min_element(ratios.begin(), ratios.end());
  r.high = *std::max_element(ratios.begin(), ratios.end());
  r.rounds = ratios.size();
  return r;
}

// "0.97x (0.91-1.02 over 5 rounds)".
inline std::string describe(const RoundRatios& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f over %zu rounds)", r.median, r.low, r.high, r.rounds);
  return text;
}

}  // namespace bench
