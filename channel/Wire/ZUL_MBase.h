// The IP lists the server pushes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/Wire/ZULQuarnStream.h"

namespace ZUL_MBase {

// Holds two messages from the server as plain data; each struct pairs its members with tag numbers
// in quarnFields() and leaves the coding to the QuarnStruct base.
struct SCHIPList : zul_quarn::QuarnStruct<SCHIPList> {
  int32_t hash = 0;  // sent back in the acknowledgement
  std::vector<std::string> ips;
  int32_t reserved2 = 0;
  bool flag = false;  // an int8 on the wire
  int32_t reserved4 = 0;
  zul_quarn::StringMap extra;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    using zul_quarn::required;
    // Tags 0 to 2 are marked required; the members at 3 to 5 keep a defined value from their
    // initializers.
    return zul_quarn::fields(required(0, &SCHIPList::hash), required(1, &SCHIPList::ips),
                      required(2, &SCHIPList::reserved2), field(3, &SCHIPList::flag),
                      field(4, &SCHIPList::reserved4), field(5, &SCHIPList::extra));
  }
};

struct SCIPList : zul_quarn::QuarnStruct<SCIPList> {
  int32_t hash = 0;
  int32_t reserved1 = 0;
  std::vector<std::string> cm;
  std::vector<std::string> cu;
  std::vector<std::string> ct;

  static constexpr auto quarnFields() {
    using zul_quarn::required;
    // Tag 1 is an integer here but the string list in SCHIPList, so the two layouts are not
    // interchangeable.
    return zul_quarn::fields(required(0, &SCIPList::hash), required(1, &SCIPList::reserved1), required(2, &SCIPList::cm),
                      required(3, &SCIPList::cu), required(4, &SCIPList::ct));
  }
};

}  // namespace ZUL_MBase
