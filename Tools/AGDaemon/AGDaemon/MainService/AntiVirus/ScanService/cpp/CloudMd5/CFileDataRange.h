// The ordered list of byte ranges that a PE sub-MD5 hashes. All arithmetic is 32-bit unsigned.
//
// A range that overlaps or touches an entry extends that entry; an entry that grows is not merged
// with the entries after it, so the list may hold overlapping entries, whose common bytes are then
// hashed once for each entry. This ordering and merge rule is part of the digest.
#pragma once

#include <cstdint>
#include <vector>

struct st_range {
  uint32_t start;
  uint32_t length;
  bool operator==(const st_range&) const = default;
};

class CFileDataRange {
public:
  explicit CFileDataRange(uint32_t limit = 0) : limit_(limit) {}

  void SetLimit(uint32_t limit) { limit_ = limit; }
  uint32_t GetLimit() const { return limit_; }
  const std::vector<st_range>& GetRanges() const { return ranges_; }

  // Ignored when start is at or beyond the limit; the length is cut at the limit.
  void AddRange(uint32_t start, uint32_t length);

private:
  uint32_t limit_;
  std::vector<st_range> ranges_;
};
