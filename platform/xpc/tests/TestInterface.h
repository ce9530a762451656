#pragma once

#include <cstring>

#include "platform/value/Value.h"
#include "platform/xpc/Interface.h"

namespace platform::xpc {

inline Interface testInterface() {
  return Interface("TestInterface", {
                                        {"sendData:", {kDataArg}, false},
                                        {"testConnectionWithReply:", {}, true},
                                        {"echo:withReply:", {{}}, true},
                                        {"exitNow", {}, true},
                                    });
}

// The same methods with both ends promising to return at once: testConnectionWithReply: and
// sendData: (and their replies), not echo:withReply:.
inline Interface quickTestInterface() {
  return Interface("QuickTestInterface", {
                                             {"sendData:", {kDataArg}, false, true, true},
                                             {"testConnectionWithReply:", {}, true, true, true},
                                             {"echo:withReply:", {{}}, true},
                                             {"exitNow", {}, true},
                                         });
}

// The argument of call i of a burst: its number, then filler.
inline Data burstPayload(uint32_t i) {
  Data d(16, uint8_t(i));
  std::memcpy(d.data(), &i, sizeof i);
  return d;
}

}  // namespace platform::xpc
