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
// Internal to platform/plist: use plist::encodeBinary and plist::decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
Result<Value> readBinary(const uint8_t* bytes, size_t size, const Limits& limits);
// The unsigned big-endian integer of n bytes at p.
uint64_t readBigEndian(const uint8_t* p, size_t n);

}  // namespace platform::plist::detail
