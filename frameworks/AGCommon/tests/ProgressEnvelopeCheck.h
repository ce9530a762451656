// Whether the in-place read of a progress envelope agrees with the general unarchiver (for the
// tests and the fuzz target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "frameworks/AGCommon/AGProgressEnvelope.h"
#include "platform/archive/Archive.h"

struct ProgressEnvelopeVerdict {
  bool inPlace = false;  // the in-place reader took the bytes
  std::string difference;  // empty when both agree
};

// The bytes through both readers: where the in-place one gives an envelope, the general one must
// give the same (id, node, the payload's class and every field, compared by their archives).
inline ProgressEnvelopeVerdict compareProgressEnvelope(const uint8_t* bytes, size_t size) {
  ProgressEnvelopeVerdict verdict;
  auto fast = AGReadProgressEnvelope(bytes, size);
  if (!fast) return verdict;
  verdict.inPlace = true;
  auto general = AGUnarchiveEnvelopeInGeneral(bytes, size);
  if (!general) {
    verdict.difference = "read in place, refused in general: " + general.error().description();
    return verdict;
  }
  if (fast->msgId != general->msgId || fast->fromNode != general->fromNode) {
    verdict.difference = "another id or node";
    return verdict;
  }
  const platform::ObjectRef* a = fast->msgData.asObject();
  const platform::ObjectRef* b = general->msgData.asObject();
  if (!a || !b || !*a || !*b) {
    verdict.difference = "a payload of another kind";
    return verdict;
  }
  const platform::Object& objectA = **a;
  const platform::Object& objectB = **b;
  if (typeid(objectA) != typeid(objectB)) {
    verdict.difference = "a payload of another kind";
    return verdict;
  }
  auto mine = platform::archive::encode(fast->msgData);
  auto theirs = platform::archive::encode(general->msgData);
  if (mine.ok() != theirs.ok() || (mine.ok() && mine.value() != theirs.value()))
    verdict.difference = "other fields: " + fast->msgData.description() + " against " + general->msgData.description();
  return verdict;
}
