// The frames that XPC connections exchange over their Unix stream sockets, and the framing that
// the other local protocols (the supervisor's control socket) share with them.
//
// Framing: a message is a 4-byte big-endian length (1 or more) followed by that many bytes of
// binary property list. FrameSplitter cuts a byte stream into message bodies without decoding
// them; encodeMessage / decodeMessage turn a value into a framed message and a body back.
//
// XPC frames are dictionaries {"t": type, "seq": unsigned, ...}:
//   call   {"sel": string, "args": array}   seq 0 marks a call that expects no reply
//   reply  {"args": array}                   seq of the call
//   error  {"code": integer}                 seq of the call
//   hello  {"nonce": data}                   the listener's first frame, sent once it admitted
//                                            the peer
//   echo   {"nonce": data}                   the client's first frame: the hello's nonce
// A client sends nothing before the hello arrives; the listener treats everything before the
// echo as noise (it may have been written by another program before an exec).
//
// Decoding is a pure function of the bytes (no I/O), bounded in frame size, plist depth and value
// count: a peer that sends anything else is a protocol error, and the connection that carried it
// is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/plist/Plist.h"
#include "platform/value/Value.h"

namespace platform::xpc {

struct Frame {
  enum class Type { Call, Reply, Error, Hello, Echo };
  Type type = Type::Call;
  uint64_t seq = 0;
  std::string selector;  // calls only
  Array args;            // calls and replies
  int64_t code = 0;      // errors only
  Data nonce;            // hello and echo
};

// The most any frame may hold; each interface sets its own, lower limit (Interface.h).
inline constexpr size_t kMaxFrameSize = size_t(64) << 20;
inline constexpr size_t kNonceSize = 16;

// A framed message of value (length prefix and binary property list), at most maxBody bytes of body.
Result<Data> encodeMessage(const Value& value, size_t maxBody = kMaxFrameSize);
// Appends it to out instead.
Status appendMessage(Data& out, const Value& value, size_t maxBody = kMaxFrameSize);
// A body back to its value.
Result<Value> decodeMessage(const uint8_t* body, size_t size, const plist::Limits& limits);

// The frame with its length prefix, ready to be written; fails for arguments without a
// property-list form and for frames over maxSize.
Result<Data> encodeFrame(const Frame& frame, size_t maxSize = kMaxFrameSize);
// The same, taking the arguments over instead of copying them.
Result<Data> encodeFrame(Frame&& frame, size_t maxSize = kMaxFrameSize);
// Appends it to out instead (out is left as it was when the frame fails).
Status appendFrame(Data& out, Frame&& frame, size_t maxSize = kMaxFrameSize);

// Parses one frame body (without the length prefix).
Result<Frame> decodeFrameBody(const uint8_t* bytes, size_t size, size_t maxSize = kMaxFrameSize);

namespace detail {
// Calls whose arguments are all data (every envelope) are written and read by a short form that
// lays the frame out directly: it gives the bytes the general writer gives for the same frame, and
// reads only the layout that writer gives (anything else, valid or not, is left to the general
// reader). Both forms are here so that tests and the fuzz target can hold them against each other.
// The short forms: false / nothing where they do not apply (out is left as it was then).
bool appendDataCallFrame(Data& out, const Frame& frame, size_t maxSize);
std::optional<Frame> decodeDataCallFrame(const uint8_t* bytes, size_t size, size_t maxSize);
// The general forms.
Status appendFrameGeneral(Data& out, Frame&& frame, size_t maxSize);
Result<Frame> decodeFrameBodyGeneral(const uint8_t* bytes, size_t size, size_t maxSize);
}  // namespace detail

// Bytes of buffer a transport keeps between messages; more, grown for a large message, is let go
// once that message has been handed on.
inline constexpr size_t kKeptBufferBytes = size_t(256) << 10;

// Splits a byte stream into message bodies. Its buffer holds the frame being read and what follows
// it, and shrinks back to at most kKeptBufferBytes once a larger frame has been handed out.
class FrameSplitter {
 public:
  explicit FrameSplitter(size_t maxFrameSize = kMaxFrameSize) : max_(maxFrameSize) {}
  void setMaxFrameSize(size_t max) { max_ = max; }
  void append(const uint8_t* bytes, size_t size);
  // The next complete body (moved out), nothing when more bytes are needed. bad is set for a
  // length out of bounds (after which the stream is unusable).
  std::optional<Data> next(bool& bad);
  // The same left in place: the next complete body (valid until the next append or skip()), false
  // when more bytes are needed or, with bad set, for a length out of bounds.
  bool peek(const uint8_t*& body, size_t& size, bool& bad);
  // Past the body that peek() gave.
  void skip();
  // Bytes held of a frame not yet complete.
  size_t buffered() const { return buf_.size() - pos_; }
  // Stream offset of the first byte not yet handed out.
  uint64_t consumed() const { return consumed_; }
  // Bytes the buffer holds room for.
  size_t capacity() const { return buf_.capacity(); }

 private:
  Data buf_;
  size_t pos_ = 0;
  size_t max_;
  uint64_t consumed_ = 0;
};

// Splits and decodes.
class FrameReader {
 public:
  explicit FrameReader(size_t maxFrameSize = kMaxFrameSize) : splitter_(maxFrameSize), max_(maxFrameSize) {}
  void append(const uint8_t* bytes, size_t size) { splitter_.append(bytes, size); }
  // The next complete frame, nothing when more bytes are needed, or an error for a frame that is
  // too large or malformed (after which the stream is unusable).
  std::optional<Result<Frame>> next();
  size_t buffered() const { return splitter_.buffered(); }

 private:
  FrameSplitter splitter_;
  size_t max_;
};

}  // namespace platform::xpc
