#include "platform/xpc/Wire.h"

#include <cstring>

#include "platform/plist/Plist.h"
#include "platform/xpc/Errors.h"

namespace platform::xpc {

namespace {

Error malformed(const std::string& what) { return Error::withDescription(kXpcErrorDomain, kReplyInvalid, what); }

const char* typeName(Frame::Type t) {
  switch (t) {
    case Frame::Type::Call: return "call";
    case Frame::Type::Reply: return "reply";
    case Frame::Type::Error: return "error";
  }
  return "";
}

}  // namespace

Result<Data> encodeFrame(const Frame& frame) {
  Dictionary d;
  d.set("t", typeName(frame.type));
  d.set("seq", frame.seq);
  if (frame.type == Frame::Type::Call) d.set("sel", frame.selector);
  if (frame.type != Frame::Type::Error) d.set("args", frame.args);
  if (frame.type == Frame::Type::Error) d.set("code", frame.code);
  auto body = plist::encodeBinary(Value(std::move(d)));
  if (!body) return body.error();
  if (body->size() > kMaxFrameSize) return malformed("frame too large");
  Data out(4 + body->size());
  uint32_t n = uint32_t(body->size());
  out[0] = uint8_t(n >> 24);
  out[1] = uint8_t(n >> 16);
  out[2] = uint8_t(n >> 8);
  out[3] = uint8_t(n);
  std::memcpy(out.data() + 4, body->data(), body->size());
  return out;
}

Result<Frame> decodeFrameBody(const uint8_t* bytes, size_t size) {
  plist::Limits limits;
  limits.maxBytes = kMaxFrameSize;
  limits.maxDepth = 64;
  auto v = plist::decode(bytes, size, limits);
  if (!v) return malformed("frame is not a property list");
  auto d = v->asDictionary();
  if (!d) return malformed("frame is not a dictionary");
  auto t = (*d)["t"].asString();
  auto seq = (*d)["seq"].asUInt64();
  if (!t || !seq) return malformed("frame without type or sequence");
  Frame f;
  f.seq = *seq;
  if (*t == "call") {
    f.type = Frame::Type::Call;
    auto sel = (*d)["sel"].asString();
    if (!sel || sel->empty()) return malformed("call without selector");
    f.selector = *sel;
  } else if (*t == "reply") {
    f.type = Frame::Type::Reply;
    if (f.seq == 0) return malformed("reply without sequence");
  } else if (*t == "error") {
    f.type = Frame::Type::Error;
    auto code = (*d)["code"].asInt64();
    if (!code || f.seq == 0) return malformed("error without code or sequence");
    f.code = *code;
    return f;
  } else {
    return malformed("unknown frame type");
  }
  auto args = (*d)["args"].asArray();
  if (!args) return malformed("frame without arguments");
  f.args = *args;
  return f;
}

void FrameReader::append(const uint8_t* bytes, size_t size) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (size_t(1) << 20)) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes, bytes + size);
}

std::optional<Result<Frame>> FrameReader::next() {
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return std::nullopt;
  const uint8_t* p = buf_.data() + pos_;
  size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  if (n == 0 || n > max_) return Result<Frame>(malformed("frame length " + std::to_string(n) + " out of bounds"));
  if (avail - 4 < n) return std::nullopt;
  auto frame = decodeFrameBody(p + 4, n);
  pos_ += 4 + n;
  return frame;
}

}  // namespace platform::xpc
