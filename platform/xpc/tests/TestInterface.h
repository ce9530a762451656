#pragma once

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

}  // namespace platform::xpc
