// Arbitrary bytes through the in-place reader of the scan's progress envelopes: whatever it reads,
// the general unarchiver reads alike; it never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "frameworks/AGCommon/tests/ProgressEnvelopeCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProgressEnvelopeVerdict verdict = compareProgressEnvelope(data, size);
  if (!verdict.difference.empty()) {
    std::fprintf(stderr, "the in-place read differs: %s\n", verdict.difference.c_str());
    std::abort();
  }
  return 0;
}
