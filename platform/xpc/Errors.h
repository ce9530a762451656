// Error codes of XPC connections (domain kXpcErrorDomain), as the platform reports them.
#pragma once

#include <cstdint>

namespace platform::xpc {

inline constexpr const char* kXpcErrorDomain = "NSCocoaErrorDomain";

enum : int64_t {
  // The peer went away while a reply was pending, or could not be reached; the next send tries again.
  kConnectionInterrupted = 4097,
  // The connection was invalidated (by its owner, or the peer closed a listener-side connection);
  // nothing more can be sent on it.
  kConnectionInvalid = 4099,
  // The peer answered with something that is not a valid reply: an unknown selector, wrong
  // arguments, or a malformed frame.
  kReplyInvalid = 4101,
  // The message cannot be sent: an argument without a property-list form (a null value, an
  // object of no archivable class) or a frame over the interface's size limit.
  kMessageUnencodable = 4866,
};

}  // namespace platform::xpc
