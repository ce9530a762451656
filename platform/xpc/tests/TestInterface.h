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

}  // namespace platform::xpc
