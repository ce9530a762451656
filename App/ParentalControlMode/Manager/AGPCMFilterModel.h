// The risky-site filter's status as the monitor reports it (message 701).
//
// modelWithDictionary maps the monitor's dictionary onto a new model: "isSupported", "isEnabled"
// (numbers, read as booleans) and "totalFilterCount" (a number of 0 or more, a fraction cut off) set
// their fields; a key of another type, a negative count and keys that name no field are ignored;
// fields without a key keep their defaults.
#pragma once

#include <cstdint>

#include "platform/value/Value.h"

class AGPCMFilterModel {
 public:
  // isSupported: the system's network content filter exists from version 11.0 on.
  AGPCMFilterModel();
  static AGPCMFilterModel modelWithDictionary(const platform::Dictionary& dictionary);

  bool isSupported;
  bool isEnabled = false;
  uint64_t totalFilterCount = 0;
};
