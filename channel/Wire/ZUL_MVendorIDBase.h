// VID ticket structures.
#pragma once

#include <cstdint>
#include <string>

#include "channel/Wire/ZULQuarnStream.h"
#include "channel/Wire/ZUL_MIOSGUID.h"

namespace ZUL_MVendorIDBase {

// Carries two exchanges about tickets. In the first, this struct is encoded on its own and the
// bytes go into CSVIDBase; the reply comes back as SCVIDBase, whose bytes hold a second struct
// with the new ticket. A sender therefore encodes the inner struct first, and a receiver decodes
// the outer one first. The second exchange has no inner layer: a ticket goes out and a vid comes
// back beside a result code.
struct CSVIDBaseIOSStruct : zul_quarn::QuarnStruct<CSVIDBaseIOSStruct> {
  ZUL_MIOSGUID::CSIosRegist regist;  // left at its defaults
  std::string sharedTicket;
  std::string ticket;  // the private ticket, else the temporary one

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSVIDBaseIOSStruct::regist), field(1, &CSVIDBaseIOSStruct::sharedTicket),
                      field(2, &CSVIDBaseIOSStruct::ticket));
  }
};

struct CSVIDBase : zul_quarn::QuarnStruct<CSVIDBase> {
  int32_t type = 2;
  // Held as bytes, not as a nested struct, so the inner layout can change without touching the
  // tags here.
  zul_quarn::Bytes data;  // encoded CSVIDBaseIOSStruct

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSVIDBase::type), field(1, &CSVIDBase::data));
  }
};

struct SCVIDBase : zul_quarn::QuarnStruct<SCVIDBase> {
  int32_t ret = 0;
  zul_quarn::Bytes data;  // encoded SCVIDBaseStruct

  static constexpr auto quarnFields() {
    using zul_quarn::required;
    // Both tags are marked required, so data belongs in the reply whatever ret holds.
    return zul_quarn::fields(required(0, &SCVIDBase::ret), required(1, &SCVIDBase::data));
  }
};

struct SCVIDBaseStruct : zul_quarn::QuarnStruct<SCVIDBaseStruct> {
  std::string ticket;
  static constexpr auto quarnFields() { return zul_quarn::fields(zul_quarn::required(0, &SCVIDBaseStruct::ticket)); }
};

struct CSGetOpenidByTicket : zul_quarn::QuarnStruct<CSGetOpenidByTicket> {
  // The same default as in CSVIDBase, whereas ZUL_MCommon::VidTicket starts at 0.
  int32_t type = 2;
  std::string ticket;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSGetOpenidByTicket::type), field(1, &CSGetOpenidByTicket::ticket));
  }
};

struct SCGetOpenidByTicket : zul_quarn::QuarnStruct<SCGetOpenidByTicket> {
  int32_t ret = 0;
  std::string vid;

  static constexpr auto quarnFields() {
    using zul_quarn::required;
    return zul_quarn::fields(required(0, &SCGetOpenidByTicket::ret), required(1, &SCGetOpenidByTicket::vid));
  }
};

}  // namespace ZUL_MVendorIDBase
