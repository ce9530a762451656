// Property lists: conversion between platform::Value and libplist nodes, XML and binary encodings,
// and files written atomically.
//
// Kinds: a property list knows booleans, integers, reals, strings, data, dates, arrays and
// dictionaries with string keys. Encoding keeps what it can: bool stays bool; every integer kind is
// written as an integer (negative values read back negative, unsigned values above INT64_MAX read
// back unsigned); float and double are written as reals. Decoding gives Bool, Int64 (UInt64 only for
// values above INT64_MAX), Double, String, Data, Date, Array and Dictionary. Binary dates keep their
// exact seconds (any range); XML dates carry whole seconds (the fraction is cut toward zero).
// Null, objects, dictionary keys that are not strings, and strings or keys containing NUL cannot be
// written: encoding refuses them with an error (kInvalidValue) rather than dropping them.
//
// Untrusted input: decode() checks the size before parsing and the structure of a binary list
// (offsets, references, nesting depth, and the number of values after shared references are expanded)
// before the parser sees it; XML nesting is checked the same way. Anything over the limits or
// malformed is refused with an error.
//
// Thread-safety: all functions are reentrant.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace platform::plist {

enum class Format { Xml, Binary };

struct Limits {
  size_t maxBytes = size_t(64) << 20;  // input size
  size_t maxDepth = 128;               // nesting of arrays and dictionaries
  size_t maxValues = size_t(1) << 20;  // values in the decoded tree
};

inline constexpr std::string_view kErrorDomain = "platform.plist";
enum ErrorCode : int64_t {
  kInvalidValue = 1,  // the value has no property-list form
  kTooLarge = 2,      // input or tree over a limit
  kTooDeep = 3,       // nesting over the depth limit
  kMalformed = 4,     // not a property list
  kIO = 5,            // reading or writing a file failed (userInfo "errno")
};

// Value -> a new libplist node that the caller frees with plist_free().
Result<plist_t> toNode(const Value& value, const Limits& limits = {});
// libplist node -> Value (the node stays owned by the caller).
Result<Value> fromNode(plist_t node, const Limits& limits = {});

Result<Data> encode(const Value& value, Format format);
Result<Data> encodeBinary(const Value& value);
Result<std::string> encodeXml(const Value& value);

// XML or binary, told apart by the content.
Result<Value> decode(const void* bytes, size_t size, const Limits& limits = {});
Result<Value> decode(const Data& bytes, const Limits& limits = {});
Result<Value> decode(std::string_view bytes, const Limits& limits = {});

Result<Value> readFile(const std::string& path, const Limits& limits = {});
// Writes the encoded value. Atomic: into a unique temporary file in the same folder, flushed to disk,
// then renamed over path, so readers see the old or the new contents, never a part. A new file gets
// mode (default 0644); an existing file keeps its permission bits. With atomic=false the file is
// rewritten in place.
Status writeFile(const std::string& path, const Value& value, Format format, bool atomic = true,
                 unsigned mode = 0644);

}  // namespace platform::plist
