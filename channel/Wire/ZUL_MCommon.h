// Common structures of every request: the header `Pelagonfin`, the VID ticket and the product
// version.
#pragma once

#include <cstdint>
#include <string>

#include "channel/Wire/ZULQuarnStream.h"

namespace ZUL_MCommon {

// The integer type of command ids.
using ECmd = int32_t;

struct VidTicket : zul_quarn::QuarnStruct<VidTicket> {
  int32_t type = 0;  // 2 when a ticket is present
  std::string ticket;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &VidTicket::type), field(1, &VidTicket::ticket));
  }
};

// The common header of every request body.
struct Pelagonfin : zul_quarn::QuarnStruct<Pelagonfin> {
  int32_t apnType = 2;  // 1 on Wi-Fi, else 0 (the request builder sets it)
  int32_t reserved1 = 0;
  std::string guid;
  std::string reserved3;
  std::string sessionID;
  int32_t buildNumber = 0;
  int32_t netType = 0;
  int64_t accountID = 0;
  int32_t reserved8 = 0;
  std::string reserved9;
  VidTicket vidTicket;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &Pelagonfin::apnType),    field(1, &Pelagonfin::reserved1),
                      field(2, &Pelagonfin::guid),       field(3, &Pelagonfin::reserved3),
                      field(4, &Pelagonfin::sessionID),  field(5, &Pelagonfin::buildNumber),
                      field(6, &Pelagonfin::netType),    field(7, &Pelagonfin::accountID),
                      field(8, &Pelagonfin::reserved8),  field(9, &Pelagonfin::reserved9),
                      field(10, &Pelagonfin::vidTicket));
  }
};

// The build version; there is no tag 0.
struct ProductVersion : zul_quarn::QuarnStruct<ProductVersion> {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(1, &ProductVersion::major), field(2, &ProductVersion::minor),
                      field(3, &ProductVersion::patch));
  }
};

}  // namespace ZUL_MCommon
