// The frames that XPC connections exchange over their Unix stream sockets.
//
// A frame is a 4-byte big-endian length followed by that many bytes of binary property list: a
// dictionary {"t": "call" | "reply" | "error", "seq": unsigned, "sel": string, "args": array,
// "code": integer}. A call carries the selector and its arguments; a reply carries the call's seq
// and the reply block's arguments; an error carries the call's seq and an error code. seq 0 marks a
// call that expects no reply.
//
// The reader is a pure function of the bytes it is given (no I/O), bounded in frame size, plist
// depth and value count: a peer that sends anything else is a protocol error, and the connection
// that carried it is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Value.h"

namespace platform::xpc {

struct Frame {
  enum class Type { Call, Reply, Error };
  Type type = Type::Call;
  uint64_t seq = 0;
  std::string selector;  // calls only
  Array args;            // calls and replies
  int64_t code = 0;      // errors only
};

inline constexpr size_t kMaxFrameSize = size_t(64) << 20;

// The frame with its length prefix, ready to be written.
Result<Data> encodeFrame(const Frame& frame);

// Parses one frame body (without the length prefix).
Result<Frame> decodeFrameBody(const uint8_t* bytes, size_t size);

// Splits a byte stream into frames.
class FrameReader {
 public:
  explicit FrameReader(size_t maxFrameSize = kMaxFrameSize) : max_(maxFrameSize) {}
  void append(const uint8_t* bytes, size_t size);
  // The next complete frame, nothing when more bytes are needed, or an error for a frame that is
  // too large or malformed (after which the stream is unusable).
  std::optional<Result<Frame>> next();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  Data buf_;
  size_t pos_ = 0;
  size_t max_;
};

}  // namespace platform::xpc
