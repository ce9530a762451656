/*
 * Answers a received IP list: the send call stores hash and kind, from which getCmdId makes the
 * command number and the one-field body.
 */
#include "channel/Transport/ZULPelagonIPListResultRequest.h"

#include "channel/Wire/ZULPelagonSerialize.h"

namespace {

// The body: the bare field list {0: int32 hash}.
struct IPListResult : zul_quarn::QuarnStruct<IPListResult> {
  int32_t hash = 0;
  static constexpr auto quarnFields() { return zul_quarn::fields(zul_quarn::field(0, &IPListResult::hash)); }
};

}  // namespace

void ZULPelagonIPListResultRequest::sendAsynchronousWithIPListHash(int64_t hash, bool isHIPList) {
  IPListHash_ = hash;
  isHIPList_ = isHIPList;
  startRequest();
}

bool ZULPelagonIPListResultRequest::getCmdId(int32_t* cmdID, Bytes* requestData) {
  *cmdID = isHIPList_ ? 156 : 151;
  IPListResult body;
  // Going through unsigned keeps the low 32 bits: 0x1FFFFFFFF is sent as -1.
  body.hash = int32_t(uint32_t(uint64_t(IPListHash_) & 0xFFFFFFFFu));
  ZULPelagonSerializeVellObject(body, *requestData);
  return true;
}
