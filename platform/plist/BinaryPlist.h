// The binary property-list format ("bplist00"), read and written directly from and to Value trees.
//
// Writing: every value becomes one object (no sharing of equal values), references and offsets use
// the fewest bytes that hold them. Strings that are ASCII, or that are not valid UTF-8 (a file name
// of another encoding), are written as ASCII strings byte for byte, so they read back unchanged;
// other strings as UTF-16. Integers keep their sign: negative ones in 8 bytes, unsigned ones above
// INT64_MAX in 16.
//
// Reading walks the object graph once, from the top object, checking every offset, length and
// reference before it is used, and counts every value it makes (shared references are counted each
// time they are reached), so the work is bounded by Limits::maxValues and the nesting by
// Limits::maxDepth whatever the input claims. Error codes are those of Plist.h.
//
// For the layers built on property lists (archives, XPC frames) and writers of one fixed shape;
// everyone else uses plist::encodeBinary and plist::decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/plist/Plist.h"

namespace platform::plist::detail {

// Takes an object's keys and values in order while a list is written.
class FieldSink {
 public:
  virtual void field(std::string_view key, Value value) = 0;

 protected:
  ~FieldSink() = default;
};

// Writing objects (keyed archives): an object met while writing is written as the dictionary of
// the keys and values that stream gives the sink, in that order, or, without stream (and for an
// object that gives a key twice), as the dictionary fields returns for it; their errors are passed
// on unchanged. A plain dictionary holding classKey is refused, so that it can never be read back
// as an object. Both must describe the same dictionary.
struct ObjectWriter {
  std::function<Result<Value>(const Object& object)> fields;
  std::string_view classKey;
  std::function<Status(const Object& object, FieldSink& sink)> stream;
};

Result<Data> writeBinary(const Value& value, const Limits& limits, const ObjectWriter* objects = nullptr);
// Appends headerBytes zero bytes (room for a frame's header) and the property list to out, which
// grows once, by exactly what they take.
Status appendBinary(const Value& value, const Limits& limits, Data& out, const ObjectWriter* objects = nullptr,
                    size_t headerBytes = 0);
// A dictionary given as its entries in order (keys and values that stay alive meanwhile), appended
// as appendBinary appends a Dictionary of them, without one made; a key given twice is refused.
struct RootEntry {
  std::string_view key;
  const Value* value;
};
Status appendEntries(const RootEntry* entries, size_t count, const Limits& limits, Data& out, size_t headerBytes = 0);
// Reading objects (keyed archives): a dictionary holding classKey is handed, once its members are
// read (objects among them made already), to make, whose value (an object) takes its place; its
// error ends the read and is passed on unchanged. depth is the dictionary's nesting.
struct ObjectReader {
  std::string_view classKey;
  std::function<Result<Value>(const Dictionary& fields, size_t depth)> make;
};
Result<Value> readBinary(const uint8_t* bytes, size_t size, const Limits& limits, const ObjectReader* objects = nullptr);

// The pieces a list is laid out with, for a writer of one fixed shape of objects that gives the
// bytes writeBinary gives for the same tree without building it (the scan's folder list). Each
// put* writes at p and returns the end of what it wrote.
//
// The fewest of 1, 2, 4 or 8 bytes that hold v (references, offsets, integers).
size_t widthFor(uint64_t v);
// A string's length in UTF-16 code units when it is valid UTF-8 and not all ASCII, else 0: it is
// written byte for byte then. nul is set when the string holds a NUL byte (which no list holds).
size_t utf16Length(std::string_view s, bool& nul);
// Bytes of a marker with its length (the length as an integer object when it does not fit).
size_t markerSize(size_t length);
// Bytes of a string object, of a signed and of an unsigned integer object.
size_t textSize(std::string_view s, size_t units);
size_t signedSize(int64_t i);
size_t unsignedSize(uint64_t u);
uint8_t* putBigEndian(uint8_t* p, uint64_t v, size_t n);
// The marker of a collection, data or string of length items (kind 0xA0 array, 0xD0 dictionary).
uint8_t* putMarker(uint8_t* p, uint8_t kind, size_t length);
uint8_t* putText(uint8_t* p, std::string_view s, size_t units);
uint8_t* putSigned(uint8_t* p, int64_t i);
uint8_t* putUnsigned(uint8_t* p, uint64_t u);
// The 32 bytes that end a list of count objects whose top is object 0 and whose offset table is
// at tableAt.
void putTrailer(uint8_t* p, size_t offsetSize, size_t refSize, uint64_t count, uint64_t tableAt);
inline constexpr size_t kListHeaderSize = 8;   // "bplist00"
inline constexpr size_t kListTrailerSize = 32;
void putHeader(uint8_t* p);
// The unsigned big-endian integer of n bytes at p (inline: readers call it for every reference).
inline __attribute__((always_inline)) uint64_t readBigEndian(const uint8_t* p, size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return uint64_t(p[0]) << 8 | p[1];
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

// Appends the UTF-8 of the units big-endian UTF-16 code units at q to out, as a list's UTF-16
// string reads (a lone surrogate becomes U+FFFD); false, with out left part-written, at a NUL.
bool appendUtf16(const uint8_t* q, uint64_t units, std::string& out);

}  // namespace platform::plist::detail
