// Two connections joined in memory, for tests of a service that should not need sockets: what one
// sends the other receives, encoded and decoded as over a socket (interfaces, size limits and the
// delivery rules of Connection.h apply), with no listener, no admission and no handshake. The
// first is the client end, the second the listener side that a delegate would be handed; both see
// this process as their peer. Invalidating either ends both (the other is invalidated, or
// interrupted when it is the client). Queues of taken frames are not bounded here.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/xpc/Connection.h"

namespace platform::xpc {

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> makeConnectionPair(std::string serviceName);

}  // namespace platform::xpc
