#include "platform/xpc/Wire.h"

#include <cstring>

#include "platform/plist/BinaryPlist.h"
#include "platform/xpc/Errors.h"

namespace platform::xpc {

namespace {

Error malformed(const std::string& what) { return Error::withDescription(kXpcErrorDomain, kReplyInvalid, what); }

const char* typeName(Frame::Type t) {
  switch (t) {
    case Frame::Type::Call: return "call";
    case Frame::Type::Reply: return "reply";
    case Frame::Type::Error: return "error";
    case Frame::Type::Hello: return "hello";
    case Frame::Type::Echo: return "echo";
  }
  return "";
}

}  // namespace

namespace {

// Appends a framed message whose body write appends (at most maxBody bytes), after its length.
template <class Write>
Status appendFramed(Data& out, size_t maxBody, Write&& write) {
  size_t at = out.size();
  if (auto s = write(out); !s.ok()) {
    out.resize(at);
    return Error::withDescription(kXpcErrorDomain, kMessageUnencodable,
                                  "the message has no property-list form: " + s.error().localizedDescription());
  }
  size_t n = out.size() - at - 4;
  if (n > maxBody) {
    out.resize(at);
    return Error::withDescription(kXpcErrorDomain, kMessageUnencodable,
                                  "the message of " + std::to_string(n) + " bytes is over the limit of " +
                                      std::to_string(maxBody));
  }
  out[at] = uint8_t(n >> 24);
  out[at + 1] = uint8_t(n >> 16);
  out[at + 2] = uint8_t(n >> 8);
  out[at + 3] = uint8_t(n);
  return {};
}

}  // namespace

Status appendMessage(Data& out, const Value& value, size_t maxBody) {
  return appendFramed(out, maxBody, [&](Data& o) { return plist::detail::appendBinary(value, plist::Limits{}, o, nullptr, 4); });
}

Result<Data> encodeMessage(const Value& value, size_t maxBody) {
  Data out;
  if (auto s = appendMessage(out, value, maxBody); !s.ok()) return s.error();
  return out;
}

Result<Value> decodeMessage(const uint8_t* body, size_t size, const plist::Limits& limits) {
  return plist::decode(body, size, limits);
}

Status appendFrame(Data& out, Frame&& frame, size_t maxSize) {
  // The frame's dictionary is written from its entries, with no dictionary made of them.
  const Value type(typeName(frame.type)), seq(frame.seq);
  Value second, third;
  plist::detail::RootEntry entries[4] = {{"t", &type}, {"seq", &seq}};
  size_t n = 2;
  switch (frame.type) {
    case Frame::Type::Call:
      second = Value(std::move(frame.selector));
      third = Value(std::move(frame.args));
      entries[n++] = {"sel", &second};
      entries[n++] = {"args", &third};
      break;
    case Frame::Type::Reply:
      second = Value(std::move(frame.args));
      entries[n++] = {"args", &second};
      break;
    case Frame::Type::Error:
      second = Value(frame.code);
      entries[n++] = {"code", &second};
      break;
    case Frame::Type::Hello: case Frame::Type::Echo:
      second = Value(std::move(frame.nonce));
      entries[n++] = {"nonce", &second};
      break;
  }
  return appendFramed(out, maxSize, [&](Data& o) { return plist::detail::appendEntries(entries, n, plist::Limits{}, o, 4); });
}

Result<Data> encodeFrame(Frame&& frame, size_t maxSize) {
  Data out;
  if (auto s = appendFrame(out, std::move(frame), maxSize); !s.ok()) return s.error();
  return out;
}

Result<Data> encodeFrame(const Frame& frame, size_t maxSize) { return encodeFrame(Frame(frame), maxSize); }

Result<Frame> decodeFrameBody(const uint8_t* bytes, size_t size, size_t maxSize) {
  plist::Limits limits;
  limits.maxBytes = maxSize;
  limits.maxDepth = 64;
  auto v = plist::decode(bytes, size, limits);
  if (!v) return malformed("frame is not a property list");
  Dictionary* d = v->mutableDictionary();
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
  } else if (*t == "hello" || *t == "echo") {
    f.type = *t == "hello" ? Frame::Type::Hello : Frame::Type::Echo;
    auto nonce = (*d)["nonce"].asData();
    if (!nonce || nonce->size() != kNonceSize) return malformed("handshake without nonce");
    f.nonce = *nonce;
    return f;
  } else {
    return malformed("unknown frame type");
  }
  Value* args = d->find(Value("args"));
  if (!args || !args->isArray()) return malformed("frame without arguments");
  f.args = std::move(*args->mutableArray());
  return f;
}

void FrameSplitter::append(const uint8_t* bytes, size_t size) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (size_t(1) << 20)) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes, bytes + size);
}

std::optional<Data> FrameSplitter::next(bool& bad) {
  bad = false;
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return std::nullopt;
  const uint8_t* p = buf_.data() + pos_;
  size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  if (n == 0 || n > max_) {
    bad = true;
    return std::nullopt;
  }
  if (avail - 4 < n) return std::nullopt;
  Data body(p + 4, p + 4 + n);
  pos_ += 4 + n;
  consumed_ += 4 + n;
  return body;
}

std::optional<Result<Frame>> FrameReader::next() {
  bool bad = false;
  auto body = splitter_.next(bad);
  if (bad) return Result<Frame>(malformed("frame length out of bounds"));
  if (!body) return std::nullopt;
  return decodeFrameBody(body->data(), body->size(), max_);
}

}  // namespace platform::xpc
