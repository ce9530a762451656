#include "platform/xpc/Wire.h"

#include <cstring>
#include <limits>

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

namespace detail {

namespace {

using namespace plist::detail;

// Objects of a data call, in the order the general writer numbers them: the frame's dictionary,
// then each key and its value ("t", "call", "seq", the number, "sel", the selector, "args", the
// array), then the array's items.
constexpr size_t kCallObjects = 9;
// Arguments of a call that the short form takes: with them a reference takes one byte.
constexpr size_t kMaxDataArgs = 200;

}  // namespace

bool appendDataCallFrame(Data& out, const Frame& frame, size_t maxSize) {
  if (frame.type != Frame::Type::Call || frame.args.size() > kMaxDataArgs) return false;
  bool nul = false;
  const size_t units = utf16Length(frame.selector, nul);
  if (nul) return false;  // the general writer says why it cannot be written
  size_t items = 0;
  for (const Value& a : frame.args) {
    const Data* d = a.asData();
    if (!d) return false;
    items += markerSize(d->size()) + d->size();
  }
  const size_t k = frame.args.size();
  const size_t count = kCallObjects + k;
  const size_t objects = (1 + 8) + 2 + 5 + 4 + unsignedSize(frame.seq) + 4 + textSize(frame.selector, units) + 5 +
                         markerSize(k) + k + items;
  const size_t tableAt = kListHeaderSize + objects;
  const size_t offsetSize = widthFor(tableAt);
  const size_t body = tableAt + count * offsetSize + kListTrailerSize;
  if (body > maxSize) return false;
  const size_t at = out.size();
  out.resize(at + 4 + body);
  uint8_t* p = putBigEndian(out.data() + at, body, 4);
  uint8_t* const start = p;
  uint8_t* table = start + tableAt;
  putHeader(p);
  p += kListHeaderSize;
  auto begin = [&] { table = putBigEndian(table, uint64_t(p - start), offsetSize); };
  begin();
  static constexpr uint8_t kRoot[9] = {0xD4, 1, 3, 5, 7, 2, 4, 6, 8};  // the keys' references, then the values'
  std::memcpy(p, kRoot, sizeof kRoot);
  p += sizeof kRoot;
  begin();
  p = putText(p, "t", 0);
  begin();
  p = putText(p, "call", 0);
  begin();
  p = putText(p, "seq", 0);
  begin();
  p = putUnsigned(p, frame.seq);
  begin();
  p = putText(p, "sel", 0);
  begin();
  p = putText(p, frame.selector, units);
  begin();
  p = putText(p, "args", 0);
  begin();
  p = putMarker(p, 0xA0, k);
  for (size_t i = 0; i < k; ++i) *p++ = uint8_t(kCallObjects + i);
  for (const Value& a : frame.args) {
    const Data& d = *a.asData();
    begin();
    p = putMarker(p, 0x40, d.size());
    if (!d.empty()) std::memcpy(p, d.data(), d.size());
    p += d.size();
  }
  putTrailer(table, offsetSize, 1, count, tableAt);
  return true;
}

namespace {

// Reads the objects of a list of one-byte references, as the general reader checks them.
class DataCallReader {
 public:
  DataCallReader(const uint8_t* b, size_t tableAt, size_t offsetSize, uint64_t count)
      : b_(b), tableAt_(tableAt), offsetSize_(offsetSize), count_(count) {}

  // Offset of object i, when it lies among the objects.
  bool offset(uint64_t i, size_t& at) const {
    if (i >= count_) return false;
    at = size_t(readBigEndian(b_ + tableAt_ + i * offsetSize_, offsetSize_));
    return at >= kListHeaderSize && at < tableAt_;
  }
  // Object i when it is of kind (high nibble): its length and where its contents start, which fit.
  bool sized(uint64_t i, uint8_t kind, uint64_t& len, size_t& start, size_t unit) const {
    size_t at;
    if (!offset(i, at) || (b_[at] & 0xF0) != kind) return false;
    start = at + 1;
    len = b_[at] & 0x0F;
    if (len == 0x0F) {
      if (start >= tableAt_) return false;
      uint8_t m = b_[start];
      if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
      size_t n = size_t(1) << (m & 0x0F);
      if (start + 1 + n > tableAt_) return false;
      len = readBigEndian(b_ + start + 1, n);
      start += 1 + n;
    }
    return len <= (tableAt_ - start) / unit;
  }
  // An ASCII-marked string with no NUL.
  bool text(uint64_t i, std::string_view& s) const {
    uint64_t len;
    size_t start;
    if (!sized(i, 0x50, len, start, 1)) return false;
    s = std::string_view(reinterpret_cast<const char*>(b_ + start), size_t(len));
    return s.find('\0') == std::string_view::npos;
  }
  bool is(uint64_t i, std::string_view expected) const {
    std::string_view s;
    return text(i, s) && s == expected;
  }
  // A non-negative integer of 1 to 8 bytes.
  bool number(uint64_t i, uint64_t& v) const {
    size_t at;
    if (!offset(i, at)) return false;
    uint8_t m = b_[at];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    size_t n = size_t(1) << (m & 0x0F);
    if (at + 1 + n > tableAt_) return false;
    v = readBigEndian(b_ + at + 1, n);
    return n < 8 || v <= uint64_t(std::numeric_limits<int64_t>::max());
  }
  const uint8_t* bytes() const { return b_; }
  size_t tableAt() const { return tableAt_; }

 private:
  const uint8_t* b_;
  size_t tableAt_, offsetSize_;
  uint64_t count_;
};

}  // namespace

std::optional<Frame> decodeDataCallFrame(const uint8_t* b, size_t size, size_t maxSize) {
  constexpr size_t kTrailer = kListTrailerSize;
  if (size > maxSize || size > std::numeric_limits<uint32_t>::max() || size < kListHeaderSize + 1 + kTrailer || std::memcmp(b, "bplist00", 8) != 0) return std::nullopt;
  const uint8_t* t = b + size - kTrailer;
  const size_t offsetSize = t[6];
  const uint64_t count = readBigEndian(t + 8, 8), root = readBigEndian(t + 16, 8), tableAt = readBigEndian(t + 24, 8);
  const size_t objectsEnd = size - kTrailer;
  if (t[7] != 1 || offsetSize < 1 || offsetSize > 8 || root != 0 || count < kCallObjects || count > 256) return std::nullopt;
  if (tableAt < kListHeaderSize || tableAt > objectsEnd || count > (objectsEnd - tableAt) / offsetSize) return std::nullopt;
  DataCallReader r(b, size_t(tableAt), offsetSize, count);
  size_t at;
  if (!r.offset(0, at) || b[at] != 0xD4 || at + 1 + 8 > r.tableAt()) return std::nullopt;
  const uint8_t* refs = b + at + 1;
  std::string_view selector;
  Frame f;
  if (!r.is(refs[0], "t") || !r.is(refs[1], "seq") || !r.is(refs[2], "sel") || !r.is(refs[3], "args") ||
      !r.is(refs[4], "call") || !r.number(refs[5], f.seq) || !r.text(refs[6], selector) || selector.empty())
    return std::nullopt;
  uint64_t k;
  size_t first;
  if (!r.sized(refs[7], 0xA0, k, first, 1) || k > kMaxDataArgs) return std::nullopt;
  f.args.reserve(size_t(k));
  for (uint64_t i = 0; i < k; ++i) {
    uint64_t len;
    size_t start;
    if (!r.sized(b[first + i], 0x40, len, start, 1)) return std::nullopt;
    f.args.emplace_back(Data(b + start, b + start + len));
  }
  f.type = Frame::Type::Call;
  f.selector = selector;
  return f;
}

}  // namespace detail

Status appendFrame(Data& out, Frame&& frame, size_t maxSize) {
  if (detail::appendDataCallFrame(out, frame, maxSize)) return {};
  return detail::appendFrameGeneral(out, std::move(frame), maxSize);
}

Status detail::appendFrameGeneral(Data& out, Frame&& frame, size_t maxSize) {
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
  if (auto f = detail::decodeDataCallFrame(bytes, size, maxSize)) return std::move(*f);
  return detail::decodeFrameBodyGeneral(bytes, size, maxSize);
}

Result<Frame> detail::decodeFrameBodyGeneral(const uint8_t* bytes, size_t size, size_t maxSize) {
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
  // What was handed out makes room before the buffer grows: it then holds no more than the frame
  // being read and one read's worth after it.
  if (pos_ > 0 && (pos_ == buf_.size() || buf_.size() + size > buf_.capacity())) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes, bytes + size);
}

bool FrameSplitter::peek(const uint8_t*& body, size_t& size, bool& bad) {
  bad = false;
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return false;
  const uint8_t* p = buf_.data() + pos_;
  size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  if (n == 0 || n > max_) {
    bad = true;
    return false;
  }
  if (avail - 4 < n) return false;
  body = p + 4;
  size = n;
  return true;
}

void FrameSplitter::skip() {
  const uint8_t* p = buf_.data() + pos_;
  size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  pos_ += 4 + n;
  consumed_ += 4 + n;
  // A buffer grown for a large frame is not kept for the small ones after it.
  if (buf_.capacity() <= kKeptBufferBytes) return;
  const size_t left = buf_.size() - pos_;
  if (left > kKeptBufferBytes / 2) return;
  Data rest;
  if (left > 0) rest.assign(buf_.begin() + ptrdiff_t(pos_), buf_.end());
  buf_.swap(rest);
  pos_ = 0;
}

std::optional<Data> FrameSplitter::next(bool& bad) {
  const uint8_t* body;
  size_t n;
  if (!peek(body, n, bad)) return std::nullopt;
  Data out(body, body + n);
  skip();
  return out;
}

std::optional<Result<Frame>> FrameReader::next() {
  bool bad = false;
  auto body = splitter_.next(bad);
  if (bad) return Result<Frame>(malformed("frame length out of bounds"));
  if (!body) return std::nullopt;
  return decodeFrameBody(body->data(), body->size(), max_);
}

}  // namespace platform::xpc
