#include "frameworks/AGCommon/AGMessageEnvelope.h"

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Result;
using platform::Value;

namespace {
constexpr const char* kDomain = "AGMessageEnvelope";
}

Result<Data> AGArchiveEnvelope(uint64_t msgId, const Value& payload, uint64_t node) {
  if (payload.isNull()) return Error::withDescription(kDomain, 1, "a message needs a payload");
  Dictionary envelope;
  envelope.reserve(3);
  envelope.add(Value(kAGMsgIdKey), Value(msgId));
  envelope.add(Value(kAGMsgDataKey), payload);
  envelope.add(Value(kAGMsgFromNodeIdKey), Value(node));
  return platform::archive::encode(Value(std::move(envelope)));
}

Result<AGMessageEnvelope> AGUnarchiveEnvelope(const Data& bytes) {
  auto decoded = platform::archive::decode(bytes, AGEnvelopeAllowedClasses());
  if (!decoded) return decoded.error();
  const Dictionary* d = decoded->asDictionary();
  if (!d) return Error::withDescription(kDomain, 2, "the envelope is not a dictionary");
  auto id = (*d)[kAGMsgIdKey].asUInt64();
  auto from = (*d)[kAGMsgFromNodeIdKey].asUInt64();
  const Value& data = (*d)[kAGMsgDataKey];
  if (!id || !from || data.isNull()) return Error::withDescription(kDomain, 3, "the envelope lacks its id, data or node");
  return AGMessageEnvelope{*id, data, *from};
}
