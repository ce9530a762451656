/*
 * Settles each new range against the first entry it touches or precedes, so the resulting list
 * depends on the order of the calls.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CFileDataRange.h"

#include <algorithm>

void CFileDataRange::AddRange(uint32_t s, uint32_t l) {
  if (s >= limit_) {
    return;
  }
  l = std::min(l, limit_ - s);
  const uint32_t e = s + l;  // cannot wrap: e <= limit
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    const uint32_t d = it->start;
    const uint32_t dEnd = d + it->length;
    if (d <= s && s <= dEnd) {
      // With [0,100) and [200,300) listed, adding [50,250) makes the first [0,250) and leaves the
      // second as it is.
      it->length = std::max(dEnd, e) - d;
      return;
    }
    if (s < d && e >= d) {
      it->start = s;
      it->length = std::max(e, dEnd) - s;
      return;
    }
    if (e < d) {
      ranges_.insert(it, st_range{s, l});
      return;
    }
  }
  ranges_.push_back(st_range{s, l});
}
