// The templated streams: plain structures (derived from VellStructBase, with writeTo/readFrom
// methods that write or read their fields by ascending tag) to and from the tagged encoding.
//
//   uvex::VellOutputStream<uvex::BufferWriter> os;
//   report.writeTo(os);                         // or os.write(report, 0) for a nested structure
//   uvex::VellInputStream<uvex::BufferReader> is(bytes.data(), bytes.size());
//   report.readFrom(is);
//
// The reader skips fields whose tags are lower than the one asked for, so a structure can gain
// fields without breaking older readers. Every failure of either stream throws VellDecodeException
// (the writer's refusals of oversized values and tags too); a throw leaves the stream in an
// unspecified position. A stream is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "components/Uvex/wire/Buffer.h"
#include "components/Uvex/wire/VellException.h"
#include "components/Uvex/wire/WireFormat.h"

namespace uvex {

// Strings longer than this are refused by both templated streams.
inline constexpr uint32_t kMaxStringSize = 0x6400000;
// Nested structures and containers deeper than this are refused when reading or skipping.
inline constexpr int kMaxNestingDepth = 100;

// Base of the plain structures. A structure supplies
//   void writeTo(uvex::VellOutputStream<uvex::BufferWriter>&) const;
//   void readFrom(uvex::VellInputStream<uvex::BufferReader>&);
struct VellStructBase {};

// Declared ahead because DataHead takes both streams as parameters before they are defined.
template <class W>
class VellOutputStream;
template <class R>
class VellInputStream;

// Restricts the structure overload of write to types derived from VellStructBase whose writeTo
// accepts this stream, so numbers, strings and vectors go to their own overloads.
template <class T, class S>
concept WritableStruct = std::derived_from<T, VellStructBase> && requires(const T& t, S& s) { t.writeTo(s); };
template <class T, class S>
concept ReadableStruct = std::derived_from<T, VellStructBase> && requires(T& t, S& s) { t.readFrom(s); };

// Heads of the templated streams.
struct DataHead {
  uint8_t type = 0;
  uint8_t tag = 0;
  uint8_t length = 0;  // 1 or 2

  // Cuts the tag to eight bits, so callers must have checked it. tail makes room for the longest
  // head, and commit counts only the bytes that putHead wrote.
  template <class W>
  static void writeTo(VellOutputStream<W>& os, uint8_t type, unsigned tag) {
    uint8_t* p = os.getBuffer().tail(wire::kMaxHeadSize);
    os.getBuffer().commit(wire::putHead(p, uint8_t(tag), type));
  }
  // The next head without consuming it; throws at the end of the data.
  template <class R>
  static DataHead peekFrom(VellInputStream<R>& is) {
    const R& r = is.getBuffer();
    const uint8_t* p = r.peek(1);
    DataHead h;
    h.type = p[0] & 0x0F;
    // High bits of 15 mean that the tag is in the next byte: F1 14 gives type 1, tag 20, length 2,
    // while E0 gives type 0, tag 14, length 1.
    if ((p[0] >> 4) == 0x0F) {
      h.tag = r.peek(1, 1)[0];
      h.length = 2;
    } else {
      h.tag = p[0] >> 4;
      h.length = 1;
    }
    return h;
  }
};

// Appends fields in the order of the calls and does not check that tags rise; the caller has to
// keep that order, because the reader cannot go back. Sizes and tags are checked before the first
// byte of a field is written.
template <class W>
class VellOutputStream {
 public:
  VellOutputStream() = default;
  explicit VellOutputStream(size_t initialCapacity) : buf_(initialCapacity) {}

  W& getBuffer() { return buf_; }
  const W& getBuffer() const { return buf_; }

  void write(char v, unsigned tag) {
    checkTag(tag);
    uint8_t* p = buf_.tail(wire::kMaxHeadSize + 1);
    // Zero is stored in the type alone, without payload. The wider overloads pass small values
    // down to this one, so a zero of any integer type ends up here.
    if (v == 0) {
      buf_.commit(wire::putHead(p, uint8_t(tag), wire::kZero));
      return;
    }
    size_t n = wire::putHead(p, uint8_t(tag), wire::kInt8);
    p[n] = uint8_t(v);
    buf_.commit(n + 1);
  }
  void write(short v, unsigned tag) {
    // Values that fit a narrower type go down one overload at a time: an int 5 passes through
    // short to char and is written as int8. Only the overload that finally writes checks the tag.
    if (v >= -128 && v <= 127) return write(char(v), tag);
    checkTag(tag);
    uint8_t* p = buf_.tail(wire::kMaxHeadSize + 2);
    size_t n = wire::putHead(p, uint8_t(tag), wire::kInt16);
    wire::store16(p + n, uint16_t(v));
    buf_.commit(n + 2);
  }
  void write(int v, unsigned tag) {
    if (v >= -32768 && v <= 32767) return write(short(v), tag);
    checkTag(tag);
    uint8_t* p = buf_.tail(wire::kMaxHeadSize + 4);
    size_t n = wire::putHead(p, uint8_t(tag), wire::kInt32);
    wire::store32(p + n, uint32_t(v));
    buf_.commit(n + 4);
  }
  void write(long v, unsigned tag) {
    if (v >= INT32_MIN && v <= INT32_MAX) return write(int(v), tag);
    checkTag(tag);
    uint8_t* p = buf_.tail(wire::kMaxHeadSize + 8);
    size_t n = wire::putHead(p, uint8_t(tag), wire::kInt64);
    wire::store64(p + n, uint64_t(v));
    buf_.commit(n + 8);
  }
  // Relies on long being 64 bits wide, as the int64 branch above does.
  void write(long long v, unsigned tag) { write(long(v), tag); }
  void write(bool v, unsigned tag) { write(int(v), tag); }

  void write(const std::string& v, unsigned tag) {
    if (v.size() > kMaxStringSize)
      throwDecode("invalid string size, tag: %d, size: %u", int(tag), unsigned(v.size()));
    checkTag(tag);
    // Room for the whole field is reserved at once, so p stays valid until the single commit at
    // the end.
    uint8_t* p = buf_.tail(wire::kMaxHeadSize + 4 + v.size());
    size_t n;
    if (v.size() <= 255) {
      n = wire::putHead(p, uint8_t(tag), wire::kString1);
      p[n++] = uint8_t(v.size());
    } else {
      n = wire::putHead(p, uint8_t(tag), wire::kString4);
      wire::store32(p + n, uint32_t(v.size()));
      n += 4;
    }
    if (!v.empty()) std::memcpy(p + n, v.data(), v.size());
    buf_.commit(n + v.size());
  }

  // Being no template, this overload wins for vectors of char and packs the bytes behind one inner
  // int8 head instead of giving each its own. At tag 0 the vector {9} becomes 0D 00 00 01 09:
  // head, inner head, count field, byte.
  void write(const std::vector<char>& v, unsigned tag) {
    if (v.size() > size_t(INT32_MAX)) throwDecode("invalid bytes size, tag: %d", int(tag));
    checkTag(tag);
    DataHead::writeTo(*this, wire::kSimpleList, tag);
    DataHead::writeTo(*this, wire::kInt8, 0);
    write(int(v.size()), 0);
    buf_.append(v.data(), v.size());
  }

  // Elements are ordinary fields with tag 0 after a count field with tag 0: {1, 2} at tag 3
  // becomes 39 00 02 00 01 00 02. Calling write for each element lets lists of strings, structures
  // and further lists nest.
  template <class T>
  void write(const std::vector<T>& v, unsigned tag) {
    if (v.size() > size_t(INT32_MAX)) throwDecode("invalid list size, tag: %d", int(tag));
    checkTag(tag);
    DataHead::writeTo(*this, wire::kList, tag);
    write(int(v.size()), 0);
    for (const T& e : v) write(e, 0);
  }

  template <class T>
    requires WritableStruct<T, VellOutputStream>
  void write(const T& v, unsigned tag) {
    checkTag(tag);
    DataHead::writeTo(*this, wire::kStructBegin, tag);
    v.writeTo(*this);
    // Must come after writeTo, which can grow the buffer and move it; an earlier pointer would
    // dangle.
    uint8_t* p = buf_.tail(1);
    *p = wire::kStructEndByte;
    buf_.commit(1);
  }

 private:
  // A head has at most one byte for the tag, so without this check 256 would be cut to 0 and name
  // another field.
  static void checkTag(unsigned tag) {
    if (tag > 255) throwDecode("invalid tag: %u", tag);
  }
  W buf_;
};

// Walks forward through the data, so fields have to be asked for by ascending tag. When a tag is
// repeated the first field counts, since a search for a higher tag skips the second.
template <class R>
class VellInputStream {
 public:
  explicit VellInputStream(R reader) : r_(std::move(reader)) {}
  // With BufferReader the bytes are not copied and must outlive the stream.
  VellInputStream(const void* data, size_t length) : r_(data, length) {}

  R& getBuffer() { return r_; }
  const R& getBuffer() const { return r_; }

  // True when the field with this tag follows; fields with lower tags are skipped. A structure
  // end ends the search: the fields of the current structure are over.
  bool skipToTag(unsigned tag) {
    // Running out of data means the field is absent. The catch also takes errors from skipping a
    // malformed lower field, so these too surface as false, and as a missing field if it was
    // required.
    try {
      for (;;) {
        DataHead h = DataHead::peekFrom(*this);
        // Must come before the tag comparison: the end byte 0B decodes as tag 0 and would
        // otherwise match a search for tag 0.
        if (h.type == wire::kStructEnd) return false;
        // Either way the head stays unconsumed. A higher tag is thus still there for a later read:
        // with 20 03 next, asking for tag 1 fails and tag 2 then gives 3.
        if (h.tag >= tag) return h.tag == tag;
        r_.skip(h.length);
        skipField(h.type);
      }
    } catch (const VellDecodeException&) {
      return false;
    }
  }

  // Like the other overloads, leaves v as it was when an optional field is absent. Narrower
  // integers and zero are accepted; an int64 is refused even if its value would fit, so the cast
  // below loses nothing.
  void read(int& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    if (h.type != wire::kInt8 && h.type != wire::kInt16 && h.type != wire::kInt32 && h.type != wire::kZero)
      throwDecode("read 'Int32' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    v = int(readIntPayload(h.type));
  }
  void read(char& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    if (h.type != wire::kInt8 && h.type != wire::kZero)
      throwDecode("read 'Char' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    v = char(readIntPayload(h.type));
  }
  void read(short& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    if (h.type != wire::kInt8 && h.type != wire::kInt16 && h.type != wire::kZero)
      throwDecode("read 'Int16' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    v = short(readIntPayload(h.type));
  }
  void read(long& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    // Relies on the four integer types being numbered 0 to 3, from int8 to int64.
    if (h.type > wire::kInt64 && h.type != wire::kZero)
      throwDecode("read 'Int64' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    v = long(readIntPayload(h.type));
  }
  void read(long long& v, unsigned tag, bool required) {
    // Starting from v keeps the caller's value when an optional field is absent.
    long l = long(v);
    read(l, tag, required);
    v = l;
  }
  void read(bool& v, unsigned tag, bool required) {
    int i = v;
    read(i, tag, required);
    // Any nonzero integer reads as true, not just 1.
    v = i != 0;
  }

  void read(std::string& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    size_t len;
    if (h.type == wire::kString1) {
      len = r_.peek(1)[0];
      r_.skip(1);
    } else if (h.type == wire::kString4) {
      uint32_t l = wire::load32(r_.peek(4));
      // The length is unsigned, so FF FF FF FF is caught here as well, though the message prints
      // it as -1. A one-byte length cannot reach the limit.
      if (l > kMaxStringSize) throwDecode("invalid string size, tag: %d, size: %d", int(tag), int(l));
      r_.skip(4);
      len = l;
    } else {
      throwDecode("read 'string' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    }
    // peek checks that all the text is present before v is changed, so a truncated string costs no
    // allocation.
    const uint8_t* p = r_.peek(len);
    v.assign(reinterpret_cast<const char*>(p), len);
    r_.skip(len);
  }

  void read(std::vector<char>& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    if (h.type != wire::kSimpleList)
      throwDecode("read 'bytes' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    // A byte array has a second head that gives the element type. In 4D 00 00 01 AA the first 00
    // is that head, 00 01 the count field, and AA the one byte.
    DataHead inner = consumeHead();
    if (inner.type != wire::kInt8)
      throwDecode("skipField with invalid type, type value: %d, %d.", int(wire::kSimpleList), int(inner.type));
    int len = 0;
    read(len, 0, true);
    if (len < 0) throwDecode("invalid bytes size, tag: %d, size: %d", int(tag), len);
    const uint8_t* p = r_.peek(size_t(len));
    v.assign(p, p + len);
    r_.skip(size_t(len));
  }

  template <class T>
  void read(std::vector<T>& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    if (h.type != wire::kList)
      throwDecode("read 'list' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    DepthGuard guard(*this);
    int count = 0;
    read(count, 0, true);
    if (count < 0) throwDecode("invalid list size, tag: %d, size: %d", int(tag), count);
    // Elements are gathered here and moved at the end, so v keeps its old contents if one of them
    // fails to decode.
    std::vector<T> out;
    // The reservation is only a start and can be smaller than count, as when elements are larger
    // in memory than encoded; push_back grows the vector from there.
    out.reserve(wire::reserveCount(count, r_.remaining(), sizeof(T)));
    for (int i = 0; i < count; ++i) {
      T e{};
      read(e, 0, true);
      out.push_back(std::move(e));
    }
    v = std::move(out);
  }

  template <class T>
    requires ReadableStruct<T, VellInputStream>
  void read(T& v, unsigned tag, bool required) {
    if (!findField(tag, required)) return;
    DataHead h = consumeHead();
    if (h.type != wire::kStructBegin)
      throwDecode("read 'struct' type mismatch, tag: %d, get type: %d.", int(tag), int(h.type));
    DepthGuard guard(*this);
    // Fills v in place, so fields read before a throw keep their new values.
    v.readFrom(*this);
    // Passes the fields that readFrom did not ask for, and the end byte, so the next read starts
    // after this structure.
    skipToStructEnd();
  }

  // Skips the payload of a field whose head has been consumed.
  void skipField(uint8_t type) {
    switch (type) {
      case wire::kInt8: r_.skip(1); break;
      case wire::kInt16: r_.skip(2); break;
      case wire::kInt32: case wire::kFloat: r_.skip(4); break;
      case wire::kInt64: case wire::kDouble: r_.skip(8); break;
      // The length byte itself is skipped with the text: for 01 61 that is 1 + 1 bytes.
      case wire::kString1: r_.skip(1 + size_t(r_.peek(1)[0])); break;
      case wire::kString4: r_.skip(4 + size_t(wire::load32(r_.peek(4)))); break;
      case wire::kMap: case wire::kList: {
        DepthGuard guard(*this);
        int count = 0;
        read(count, 0, true);
        // A map stores a key field and a value field per pair. The doubling is done in 64 bits
        // because twice a large count overflows int.
        int64_t fields = type == wire::kMap ? 2 * int64_t(count) : count;
        // Each turn consumes at least a head byte, so a count beyond the data ends in an overflow
        // error rather than a long loop.
        for (int64_t i = 0; i < fields; ++i) skipField();
        break;
      }
      case wire::kStructBegin: {
        DepthGuard guard(*this);
        skipToStructEnd();
        break;
      }
      // Neither type has a payload; the head already consumed was the whole field.
      case wire::kStructEnd: case wire::kZero: break;
      case wire::kSimpleList: {
        DataHead inner = consumeHead();
        if (inner.type != wire::kInt8)
          throwDecode("skipField with invalid type, type value: %d, %d.", int(wire::kSimpleList), int(inner.type));
        int len = 0;
        read(len, 0, true);
        if (len < 0) throwDecode("invalid bytes size, tag: 0, size: %d", len);
        r_.skip(size_t(len));
        break;
      }
      default: throwDecode("skipField with invalid type, type value:%d.", int(type));
    }
  }
  // Consumes the next head and skips its field.
  void skipField() { skipField(consumeHead().type); }
  // Consumes fields up to and including the next structure end.
  void skipToStructEnd() {
    // Nested structures are consumed whole, with their own end bytes, by skipField, so the end
    // seen here belongs to the current structure.
    for (;;) {
      DataHead h = consumeHead();
      if (h.type == wire::kStructEnd) return;
      skipField(h.type);
    }
  }

 private:
  // Counts one level of nesting for as long as it lives. Reading and skipping share the count, so
  // the limit holds when one leads into the other.
  struct DepthGuard {
    explicit DepthGuard(VellInputStream& s) : s(s) {
      if (++s.depth_ > kMaxNestingDepth) {
        // A constructor that throws gets no destructor call, so the count is put back by hand.
        // This matters because skipToTag catches the exception and the stream may be used again.
        --s.depth_;
        throwDecode("nesting too deep, depth: %d.", kMaxNestingDepth);
      }
    }
    ~DepthGuard() { --s.depth_; }
    VellInputStream& s;
  };

  // Only a required field makes absence an error; callers return at once on false, before touching
  // their value.
  bool findField(unsigned tag, bool required) {
    if (skipToTag(tag)) return true;
    if (required) throwDecode("require field not exist, tag: %d", int(tag));
    return false;
  }
  DataHead consumeHead() {
    DataHead h = DataHead::peekFrom(*this);
    r_.skip(h.length);
    return h;
  }
  // Callers must have checked that type is an integer type or zero. A zero has no payload bytes,
  // so the cursor stays where it is.
  int64_t readIntPayload(uint8_t type) {
    int n = wire::fixedPayloadSize(type);
    int64_t v = wire::loadInt(r_.peek(size_t(n)), type);
    r_.skip(size_t(n));
    return v;
  }

  R r_;
  int depth_ = 0;
};

}  // namespace uvex
