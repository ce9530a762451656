// The channel's tagged stream (namespace zul_quarn): writes and reads the channel's packet
// structures in the tagged binary encoding.
//
// The byte-level rules (heads, type codes, narrowed big-endian integers, string, byte-array, list,
// map and structure layout) are the encoding's own and come from uvex::wire; the writer's buffer is
// the encoding's growable buffer, which grows to 2 x (length + k) when a write of k bytes does not
// fit. What this stream does in its own way:
//   - strings are limited to 104857600 bytes, writing and reading;
//   - a field is looked for by peeking head after head: a lower tag is skipped, a higher tag, a
//     structure end or the end of the data means the field is absent (an exception raised while
//     skipping counts as absent too); an absent required field raises QuarnDecodeRequireNotExist;
//   - an int8 target takes int8 and zero, int16 also int16, int32 also int32, int64 also int64;
//   - a byte-array target also takes a list whose elements are int8 fields;
//   - counts of byte arrays, lists and maps must lie between 0 and the size of the whole input;
//   - a nested structure is read into a fresh value, then everything up to and including its end
//     is skipped, so unknown trailing fields are ignored;
//   - nesting (structures, lists and maps inside each other) deeper than kMaxNestingDepth is refused.
// Every failure throws a QuarnProtoException subclass; after a throw the stream's position is
// unspecified. A stream is used by one thread at a time.
//
//   zul_quarn::ZUL_QuarnOutputStream<> os;   head.writeTo(os);   os.getBuffer().toVector();
//   zul_quarn::ZUL_QuarnInputStream<> is(bytes.data(), bytes.size());   head.readFrom(is);
//
// A structure derives from QuarnStruct<Self> and lists its fields once:
//   struct VidTicket : zul_quarn::QuarnStruct<VidTicket> {
//     int32_t type = 0;
//     std::string ticket;
//     static constexpr auto quarnFields() {
//       return zul_quarn::fields(zul_quarn::field(0, &VidTicket::type), zul_quarn::field(1, &VidTicket::ticket));
//     }
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "components/Uvex/wire/Buffer.h"
#include "components/Uvex/wire/VellException.h"
#include "components/Uvex/wire/WireFormat.h"

namespace zul_quarn {

inline constexpr uint32_t kMaxStringSize = 104857600;
inline constexpr int kMaxNestingDepth = 100;

using Bytes = std::vector<uint8_t>;
using StringMap = std::map<std::string, std::string>;

class QuarnProtoException : public std::runtime_error {
 public:
  explicit QuarnProtoException(const std::string& message) : std::runtime_error(message) {}
};
class QuarnDecodeException : public QuarnProtoException {
 public:
  using QuarnProtoException::QuarnProtoException;
};
class QuarnDecodeMismatch : public QuarnDecodeException {
 public:
  using QuarnDecodeException::QuarnDecodeException;
};
class QuarnDecodeInvalidValue : public QuarnDecodeException {
 public:
  using QuarnDecodeException::QuarnDecodeException;
};
class QuarnDecodeRequireNotExist : public QuarnDecodeException {
 public:
  using QuarnDecodeException::QuarnDecodeException;
};

template <class E, class... A>
[[noreturn]] void raise(const char* fmt, A... args) {
  throw E(uvex::formatMessage(fmt, args...));
}

// The writer's buffer: owned, growable, 2 x (length + k) when a write of k bytes does not fit.
using BufferWriter = uvex::BufferWriter;

// A borrowed byte range and a cursor; every access is checked against the length.
class BufferReader {
 public:
  BufferReader() = default;
  BufferReader(const void* data, size_t length) : buf_(static_cast<const uint8_t*>(data)), len_(length) {}
  explicit BufferReader(const Bytes& data) : BufferReader(data.data(), data.size()) {}

  // The address of n readable bytes starting offset bytes after the cursor.
  const uint8_t* peek(size_t n, size_t offset = 0) const {
    size_t left = len_ - cur_;
    if (offset > left || n > left - offset)
      raise<QuarnDecodeException>("buffer overflow when peekBuf, over %u.", unsigned(len_));
    return buf_ + cur_ + offset;
  }
  void peekBuf(void* dst, size_t n, size_t offset = 0) const {
    if (n) std::memcpy(dst, peek(n, offset), n);
  }
  void readBuf(void* dst, size_t n) {
    peekBuf(dst, n);
    cur_ += n;
  }
  void skip(size_t n) {
    if (n > len_ - cur_) raise<QuarnDecodeException>("buffer overflow when skip, over %u.", unsigned(len_));
    cur_ += n;
  }

  const uint8_t* getBuffer() const { return buf_; }
  size_t getLength() const { return len_; }
  size_t getCursor() const { return cur_; }
  size_t remaining() const { return len_ - cur_; }
  bool atEnd() const { return cur_ >= len_; }

 private:
  const uint8_t* buf_ = nullptr;
  size_t len_ = 0;
  size_t cur_ = 0;
};

// Base of the channel's structures.
struct QuarnStructBase {};

template <class W = BufferWriter>
class ZUL_QuarnOutputStream;
template <class R = BufferReader>
class ZUL_QuarnInputStream;

template <class T>
concept QuarnStructure = std::derived_from<T, QuarnStructBase>;

template <class W>
class ZUL_QuarnOutputStream {
 public:
  ZUL_QuarnOutputStream() = default;
  explicit ZUL_QuarnOutputStream(size_t initialCapacity) : buf_(initialCapacity) {}

  W& getBuffer() { return buf_; }
  const W& getBuffer() const { return buf_; }

  void writeHead(uint8_t type, unsigned tag) {
    uint8_t* p = buf_.tail(uvex::wire::kMaxHeadSize);
    buf_.commit(uvex::wire::putHead(p, uint8_t(tag), type));
  }
  // Every integer width goes out in the smallest type that holds the value.
  void writeInt(int64_t v, unsigned tag) {
    uint8_t* p = buf_.tail(uvex::wire::kMaxIntFieldSize);
    buf_.commit(uvex::wire::putIntField(p, v, uint8_t(tag)));
  }
  void write(int8_t v, unsigned tag) { writeInt(v, tag); }
  void write(int16_t v, unsigned tag) { writeInt(v, tag); }
  void write(int32_t v, unsigned tag) { writeInt(v, tag); }
  void write(int64_t v, unsigned tag) { writeInt(v, tag); }
  void write(bool v, unsigned tag) { writeInt(v ? 1 : 0, tag); }

  void write(const std::string& v, unsigned tag) {
    if (v.size() > kMaxStringSize)
      raise<QuarnDecodeInvalidValue>("invalid string size, tag: %d, size: %u", int(tag), unsigned(v.size()));
    if (v.size() <= 255) {
      writeHead(uvex::wire::kString1, tag);
      uint8_t len = uint8_t(v.size());
      buf_.append(&len, 1);
    } else {
      writeHead(uvex::wire::kString4, tag);
      uint8_t len[4];
      uvex::wire::store32(len, uint32_t(v.size()));
      buf_.append(len, 4);
    }
    buf_.append(v.data(), v.size());
  }

  // A byte array: its head, the element head 0x00 (tag 0, int8), the length at tag 0, the bytes.
  void write(const Bytes& v, unsigned tag) {
    writeHead(uvex::wire::kSimpleList, tag);
    writeHead(uvex::wire::kInt8, 0);
    writeInt(int64_t(v.size()), 0);
    buf_.append(v.data(), v.size());
  }

  template <class T>
  void write(const std::vector<T>& v, unsigned tag) {
    writeHead(uvex::wire::kList, tag);
    writeInt(int64_t(v.size()), 0);
    for (const T& e : v) write(e, 0);
  }

  // In key order (byte-wise ascending): the count, then each key at tag 0 and value at tag 1.
  void write(const StringMap& v, unsigned tag) {
    writeHead(uvex::wire::kMap, tag);
    writeInt(int64_t(v.size()), 0);
    for (const auto& [key, value] : v) {
      write(key, 0);
      write(value, 1);
    }
  }

  template <QuarnStructure T>
  void write(const T& v, unsigned tag) {
    writeHead(uvex::wire::kStructBegin, tag);
    v.writeTo(*this);
    buf_.append(&uvex::wire::kStructEndByte, 1);
  }

 private:
  W buf_;
};

template <class R>
class ZUL_QuarnInputStream {
 public:
  explicit ZUL_QuarnInputStream(R reader) : r_(std::move(reader)) {}
  ZUL_QuarnInputStream(const void* data, size_t length) : r_(data, length) {}

  R& getBuffer() { return r_; }
  const R& getBuffer() const { return r_; }
  void peekBuf(void* dst, size_t n, size_t offset = 0) const { r_.peekBuf(dst, n, offset); }
  void readBuf(void* dst, size_t n) { r_.readBuf(dst, n); }

  void read(int8_t& v, unsigned tag, bool required) {
    if (findField(tag, required)) v = int8_t(readInt(tag, uvex::wire::kInt8, "read 'Char' type mismatch, tag: %d, get type: %d."));
  }
  void read(bool& v, unsigned tag, bool required) {
    int8_t c = v ? 1 : 0;
    read(c, tag, required);
    v = c != 0;
  }
  void read(int16_t& v, unsigned tag, bool required) {
    if (findField(tag, required)) v = int16_t(readInt(tag, uvex::wire::kInt16, "type mismatch, tag: %d, type: %d"));
  }
  void read(int32_t& v, unsigned tag, bool required) {
    if (findField(tag, required)) v = int32_t(readInt(tag, uvex::wire::kInt32, "read 'Int32' type mismatch, tag: %d, get type: %d."));
  }
  void read(int64_t& v, unsigned tag, bool required) {
    if (findField(tag, required)) v = readInt(tag, uvex::wire::kInt64, "read 'Int64' type mismatch, tag: %d, get type: %d.");
  }

  // The bytes are copied as they are (no UTF-8 check).
  void read(std::string& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    uvex::wire::Head h = consumeHead();
    size_t len;
    if (h.type == uvex::wire::kString1) {
      len = r_.peek(1)[0];
      r_.skip(1);
    } else if (h.type == uvex::wire::kString4) {
      uint32_t l = uvex::wire::load32(r_.peek(4));
      if (l > kMaxStringSize) raise<QuarnDecodeInvalidValue>("invalid string size, tag: %d, size: %d", int(tag), int(l));
      r_.skip(4);
      len = l;
    } else {
      raise<QuarnDecodeMismatch>("read 'string' type mismatch, tag: %d, get type: %d, tag: %d.", int(tag), int(h.type),
                                 int(h.tag));
    }
    const uint8_t* p = r_.peek(len);
    v.assign(reinterpret_cast<const char*>(p), len);
    r_.skip(len);
  }

  // The byte-array form, or a list of int8 fields.
  void read(Bytes& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    uvex::wire::Head h = consumeHead();
    if (h.type == uvex::wire::kSimpleList) {
      uvex::wire::Head inner = consumeHead();
      if (inner.type != uvex::wire::kInt8)
        raise<QuarnDecodeMismatch>("type mismatch, tag: %d, type: %d, %d, %d", int(tag), int(h.type), int(inner.type),
                                   int(inner.tag));
      int32_t len = readCount();
      if (!countFits(len))
        raise<QuarnDecodeInvalidValue>("invalid size, tag: %d, type: %d, %d, size: %d", int(tag), int(h.type),
                                       int(inner.type), int(len));
      const uint8_t* p = r_.peek(size_t(len));
      v.assign(p, p + len);
      r_.skip(size_t(len));
    } else if (h.type == uvex::wire::kList) {
      DepthGuard guard(*this);
      int32_t count = readCount();
      if (!countFits(count))
        raise<QuarnDecodeInvalidValue>("invalid size, tag: %d, type: %d, size: %d", int(tag), int(h.type), int(count));
      Bytes out;
      out.reserve(size_t(count));
      for (int32_t i = 0; i < count; ++i) {
        int8_t e = 0;
        read(e, 0, true);
        out.push_back(uint8_t(e));
      }
      v = std::move(out);
    } else {
      raise<QuarnDecodeMismatch>("read 'vector' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    }
  }

  template <class T>
  void read(std::vector<T>& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    uvex::wire::Head h = consumeHead();
    if (h.type != uvex::wire::kList)
      raise<QuarnDecodeMismatch>("read 'vector' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    DepthGuard guard(*this);
    int32_t count = readCount();
    if (!countFits(count))
      raise<QuarnDecodeInvalidValue>("invalid size, tag: %d, type: %d, size: %d", int(tag), int(h.type), int(count));
    std::vector<T> out;
    // Every element takes at least one byte: the reservation never exceeds the data.
    out.reserve(std::min(size_t(count), r_.remaining()));
    for (int32_t i = 0; i < count; ++i) {
      T e{};
      read(e, 0, true);
      out.push_back(std::move(e));
    }
    v = std::move(out);
  }

  // A later equal key replaces an earlier one.
  void read(StringMap& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    uvex::wire::Head h = consumeHead();
    if (h.type != uvex::wire::kMap)
      raise<QuarnDecodeMismatch>("read 'map' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    DepthGuard guard(*this);
    int32_t count = readCount();
    if (!countFits(count)) raise<QuarnDecodeInvalidValue>("invalid map, tag: %d, size: %d", int(tag), int(count));
    StringMap out;
    for (int32_t i = 0; i < count; ++i) {
      std::string key, value;
      read(key, 0, true);
      read(value, 1, true);
      out[std::move(key)] = std::move(value);
    }
    v = std::move(out);
  }

  template <QuarnStructure T>
  void read(T& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    uvex::wire::Head h = consumeHead();
    if (h.type != uvex::wire::kStructBegin)
      raise<QuarnDecodeMismatch>("read 'struct' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    DepthGuard guard(*this);
    T fresh{};
    fresh.readFrom(*this);
    skipToStructEnd();
    v = std::move(fresh);
  }

  // Skips the payload of a field whose head has been consumed.
  void skipField(uint8_t type) {
    using namespace uvex::wire;
    switch (type) {
      case kInt8: r_.skip(1); break;
      case kInt16: r_.skip(2); break;
      case kInt32: case kFloat: r_.skip(4); break;
      case kInt64: case kDouble: r_.skip(8); break;
      case kString1: r_.skip(1 + size_t(r_.peek(1)[0])); break;
      case kString4: r_.skip(4 + size_t(load32(r_.peek(4)))); break;
      case kMap: case kList: {
        DepthGuard guard(*this);
        int32_t count = readCount();
        if (!countFits(count))
          raise<QuarnDecodeInvalidValue>("invalid size, tag: %d, type: %d, size: %d", 0, int(type), int(count));
        int64_t fields = type == kMap ? 2 * int64_t(count) : count;
        for (int64_t i = 0; i < fields; ++i) skipField();
        break;
      }
      case kStructBegin: {
        DepthGuard guard(*this);
        skipToStructEnd();
        break;
      }
      case kStructEnd: case kZero: break;
      case kSimpleList: {
        Head inner = consumeHead();
        if (inner.type != kInt8)
          raise<QuarnDecodeMismatch>("skipField with invalid type, type value: %d, %d, %d.", int(type), int(inner.type),
                                     int(inner.tag));
        int32_t len = readCount();
        if (!countFits(len))
          raise<QuarnDecodeInvalidValue>("invalid size, tag: %d, type: %d, %d, size: %d", 0, int(type),
                                         int(inner.type), int(len));
        r_.skip(size_t(len));
        break;
      }
      default: raise<QuarnDecodeMismatch>("skipField with invalid type, type value:%d.", int(type));
    }
  }
  // Consumes the next head and skips its field.
  void skipField() { skipField(consumeHead().type); }
  // Consumes fields up to and including the next structure end.
  void skipToStructEnd() {
    for (;;) {
      uvex::wire::Head h = consumeHead();
      if (h.type == uvex::wire::kStructEnd) return;
      skipField(h.type);
    }
  }

 private:
  struct DepthGuard {
    explicit DepthGuard(ZUL_QuarnInputStream& s) : s(s) {
      if (s.depth_ >= kMaxNestingDepth)
        raise<QuarnDecodeInvalidValue>("invalid nesting, depth over %d", kMaxNestingDepth);
      ++s.depth_;
    }
    ~DepthGuard() { --s.depth_; }
    ZUL_QuarnInputStream& s;
  };

  uvex::wire::Head peekHead() const {
    uvex::wire::Head h;
    const uint8_t* p = r_.peek(1);
    if ((p[0] >> 4) == 0x0F) p = r_.peek(2);
    uvex::wire::parseHead(p, 2, h);
    return h;
  }
  uvex::wire::Head consumeHead() {
    uvex::wire::Head h = peekHead();
    r_.skip(h.size);
    return h;
  }

  // True when the field with this tag is next (lower tags skipped); raises for an absent required one.
  bool findField(unsigned tag, bool required) {
    if (seek(tag)) return true;
    if (required) raise<QuarnDecodeRequireNotExist>("require field not exist, tag: %d", int(tag));
    return false;
  }
  bool seek(unsigned tag) {
    try {
      for (;;) {
        if (r_.atEnd()) return false;
        uvex::wire::Head h = peekHead();
        if (h.type == uvex::wire::kStructEnd || h.tag > tag) return false;
        if (h.tag == tag) return true;
        r_.skip(h.size);
        skipField(h.type);
      }
    } catch (const QuarnProtoException&) {
      return false;
    }
  }

  // An integer field whose head is next: zero or a type from int8 up to maxType.
  int64_t readInt(unsigned tag, uint8_t maxType, const char* mismatch) {
    uvex::wire::Head h = consumeHead();
    if (h.type != uvex::wire::kZero && h.type > maxType) raise<QuarnDecodeMismatch>(mismatch, int(tag), int(h.type));
    int n = uvex::wire::fixedPayloadSize(h.type);
    int64_t v = uvex::wire::loadInt(r_.peek(size_t(n)), h.type);
    r_.skip(size_t(n));
    return v;
  }
  int32_t readCount() {
    int32_t count = 0;
    read(count, 0, true);
    return count;
  }
  bool countFits(int32_t count) const { return count >= 0 && size_t(count) <= r_.getLength(); }

  R r_;
  int depth_ = 0;
};

using QuarnWriter = ZUL_QuarnOutputStream<BufferWriter>;
using QuarnReader = ZUL_QuarnInputStream<BufferReader>;

// One field of a structure: its tag, whether it is required, and the member.
template <class M>
struct QuarnField {
  unsigned tag;
  M member;
  bool required;
};
template <class C, class T>
constexpr QuarnField<T C::*> field(unsigned tag, T C::*member, bool required = false) {
  return {tag, member, required};
}
template <class C, class T>
constexpr QuarnField<T C::*> required(unsigned tag, T C::*member) {
  return {tag, member, true};
}

// The field list of a structure: a plain aggregate of the fields, walked in order by forEach (kept
// apart from std::tuple, whose constrained constructors cost every source that sees a structure).
template <size_t I, class F>
struct QuarnFieldSlot {
  F value;
};
template <class Indices, class... F>
struct QuarnFieldsImpl;
template <size_t... I, class... F>
struct QuarnFieldsImpl<std::index_sequence<I...>, F...> : QuarnFieldSlot<I, F>... {
  constexpr explicit QuarnFieldsImpl(F... f) : QuarnFieldSlot<I, F>{f}... {}
  template <class Fn>
  constexpr void forEach(Fn&& fn) const {
    (fn(static_cast<const QuarnFieldSlot<I, F>&>(*this).value), ...);
  }
};
template <class... F>
struct QuarnFields : QuarnFieldsImpl<std::index_sequence_for<F...>, F...> {
  using QuarnFieldsImpl<std::index_sequence_for<F...>, F...>::QuarnFieldsImpl;
};
template <class... F>
constexpr QuarnFields<F...> fields(F... f) {
  return QuarnFields<F...>(f...);
}

// writeTo writes every field in ascending tag order; readFrom resets the integer and string fields
// to the structure's defaults, then reads each field by tag (an absent list, map, byte array or
// structure keeps its content).
template <class Self>
struct QuarnStruct : QuarnStructBase {
  template <class W>
  void writeTo(ZUL_QuarnOutputStream<W>& os) const {
    const Self& s = static_cast<const Self&>(*this);
    Self::quarnFields().forEach([&](const auto& f) { os.write(s.*(f.member), f.tag); });
  }
  template <class R>
  void readFrom(ZUL_QuarnInputStream<R>& is) {
    Self& s = static_cast<Self&>(*this);
    [[maybe_unused]] static const Self defaults{};
    Self::quarnFields().forEach([&](const auto& f) { readField(is, s.*(f.member), defaults.*(f.member), f); });
  }

 private:
  template <class R, class T, class F>
  static void readField(ZUL_QuarnInputStream<R>& is, T& value, const T& initial, const F& f) {
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) value = initial;
    is.read(value, f.tag, f.required);
  }
};

}  // namespace zul_quarn
