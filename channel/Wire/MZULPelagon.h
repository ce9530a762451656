// The request and response envelopes and their items.
//
// Request: CSPelagonSkin {head in clear, encoded CSSecret key block, encrypted and compressed
// CSPelagon body}. Response: SCPelagonSkin {head in clear, encoded SCSecret, SCPelagon body}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/Wire/ZULQuarnStream.h"
#include "channel/Wire/ZUL_MCommon.h"

namespace MZULPelagon {

using zul_quarn::Bytes;
using zul_quarn::StringMap;

struct CSPelagonHead : zul_quarn::QuarnStruct<CSPelagonHead> {
  int32_t version = 20;  // every request envelope is built with 21
  std::string sessionID;
  int32_t reserved2 = 0;
  std::string reserved3;
  int32_t mode = 0;  // every request envelope carries 2
  int32_t seqNo = 0;
  int32_t reserved6 = 0;
  std::string signature;  // Base64 of HMAC-SHA256 over the skin's body

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSPelagonHead::version),   field(1, &CSPelagonHead::sessionID),
                      field(2, &CSPelagonHead::reserved2), field(3, &CSPelagonHead::reserved3),
                      field(4, &CSPelagonHead::mode),      field(5, &CSPelagonHead::seqNo),
                      field(6, &CSPelagonHead::reserved6), field(7, &CSPelagonHead::signature));
  }
};

struct CSPelagonSkin : zul_quarn::QuarnStruct<CSPelagonSkin> {
  CSPelagonHead head;
  Bytes secret;  // encoded CSSecret; empty when the request carries a session id
  Bytes body;    // encrypted, compressed CSPelagon

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSPelagonSkin::head), field(1, &CSPelagonSkin::secret),
                      field(2, &CSPelagonSkin::body));
  }
};

struct ClientPush : zul_quarn::QuarnStruct<ClientPush> {
  int64_t pushID = 0;  // the push being acknowledged

  static constexpr auto quarnFields() { return zul_quarn::fields(zul_quarn::field(0, &ClientPush::pushID)); }
};

struct TessikHeader : zul_quarn::QuarnStruct<TessikHeader> {
  StringMap headers;
  StringMap cookies;
  StringMap queries;
  std::string cmd;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &TessikHeader::headers), field(1, &TessikHeader::cookies),
                      field(2, &TessikHeader::queries), field(3, &TessikHeader::cmd));
  }
};

// One command item of a request.
struct CSTessik : zul_quarn::QuarnStruct<CSTessik> {
  int32_t cmd = 0;
  int32_t seqNo = 0;
  int32_t reserved2 = 0;
  Bytes body;
  ClientPush push;
  Bytes header;  // encoded TessikHeader
  int32_t dataType = 0;
  StringMap extra;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSTessik::cmd),      field(1, &CSTessik::seqNo), field(2, &CSTessik::reserved2),
                      field(3, &CSTessik::body),     field(4, &CSTessik::push),  field(5, &CSTessik::header),
                      field(6, &CSTessik::dataType), field(7, &CSTessik::extra));
  }
};

// The request body.
struct CSPelagon : zul_quarn::QuarnStruct<CSPelagon> {
  int32_t seqNo = 0;  // the head's sequence number
  int32_t reserved1 = 0;
  ZUL_MCommon::Pelagonfin info;
  std::vector<CSTessik> tessiks;
  std::string nonce;
  std::string token;
  int64_t timestamp = 0;  // milliseconds since 1970

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSPelagon::seqNo), field(1, &CSPelagon::reserved1), field(2, &CSPelagon::info),
                      field(3, &CSPelagon::tessiks), field(4, &CSPelagon::nonce), field(5, &CSPelagon::token),
                      field(6, &CSPelagon::timestamp));
  }
};

// Response head flags.
enum : int32_t {
  kSCFlagNotCompressed = 1,
  kSCFlagNotEncrypted = 2,
};

struct SCPelagonHead : zul_quarn::QuarnStruct<SCPelagonHead> {
  int32_t flags = 0;
  int32_t retCode = 0;  // 0 success, 2 session expired, other values access-layer errors
  int32_t reserved2 = 0;
  int32_t refSeqNo = 0;  // the sequence number of the request answered

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &SCPelagonHead::flags), field(1, &SCPelagonHead::retCode),
                      field(2, &SCPelagonHead::reserved2), field(3, &SCPelagonHead::refSeqNo));
  }
};

struct SCPelagonSkin : zul_quarn::QuarnStruct<SCPelagonSkin> {
  SCPelagonHead head;
  Bytes secret;  // encoded SCSecret; empty when none
  Bytes body;    // empty when the response carries no items

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &SCPelagonSkin::head), field(1, &SCPelagonSkin::secret),
                      field(2, &SCPelagonSkin::body));
  }
};

struct ServerPush : zul_quarn::QuarnStruct<ServerPush> {
  int64_t pushID = 0;
  std::string text;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &ServerPush::pushID), field(1, &ServerPush::text));
  }
};

struct TessikRespHeader : zul_quarn::QuarnStruct<TessikRespHeader> {
  StringMap headers;
  int32_t statusCode = 0;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &TessikRespHeader::headers), field(1, &TessikRespHeader::statusCode));
  }
};

// One answer or push item of a response.
struct SCTessik : zul_quarn::QuarnStruct<SCTessik> {
  int32_t cmd = 0;  // the request's id + 10000 for answers, the push's own id for pushes
  int32_t reserved1 = 0;
  int32_t seqNo = 0;  // the item answered; 0 for a push
  int32_t accessCode = 0;  // 0 success, 72 retry
  int32_t businessCode = 0;
  Bytes body;
  ServerPush push;
  Bytes header;  // encoded TessikRespHeader
  int32_t dataType = 0;
  std::string reserved9;
  StringMap extra;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(zul_quarn::required(0, &SCTessik::cmd), field(1, &SCTessik::reserved1),
                      field(2, &SCTessik::seqNo),            field(3, &SCTessik::accessCode),
                      field(4, &SCTessik::businessCode),     field(5, &SCTessik::body),
                      field(6, &SCTessik::push),             field(7, &SCTessik::header),
                      field(8, &SCTessik::dataType),         field(9, &SCTessik::reserved9),
                      field(10, &SCTessik::extra));
  }
};

// The response body.
struct SCPelagon : zul_quarn::QuarnStruct<SCPelagon> {
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  std::vector<SCTessik> tessiks;
  std::string token;  // the anti-replay token to use from now on

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &SCPelagon::reserved0), field(1, &SCPelagon::reserved1),
                      field(2, &SCPelagon::tessiks), field(3, &SCPelagon::token));
  }
};

}  // namespace MZULPelagon
