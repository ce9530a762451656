// The channel's two serialisation entry points. They never throw: any exception of the stream
// (or of memory) becomes a false result.
#pragma once

#include <optional>
#include <vector>

#include "channel/Wire/ZULQuarnStream.h"

// Writes the structure with a fresh writer and replaces out with the bytes; false when writing
// failed (out is then untouched).
template <zul_quarn::QuarnStructure T>
bool ZULPelagonSerializeVellObject(const T& structure, std::vector<uint8_t>& out) {
  try {
    zul_quarn::QuarnWriter os;
    structure.writeTo(os);
    out = os.getBuffer().toVector();
    return true;
  } catch (...) {
    return false;
  }
}

// The form that returns a new data object; nothing when writing failed.
template <zul_quarn::QuarnStructure T>
std::optional<std::vector<uint8_t>> ZULPelagonSerializeVellObject(const T& structure) {
  std::vector<uint8_t> out;
  if (!ZULPelagonSerializeVellObject(structure, out)) return std::nullopt;
  return out;
}

// Reads the structure from the bytes; false when reading raised. A false result leaves the
// structure partly filled: callers discard it (and always decode into a fresh value, since an
// absent list, map or byte array keeps what it held).
template <zul_quarn::QuarnStructure T>
bool ZULPelagonDeserializeVellObject(T& structure, const uint8_t* bytes, size_t length) {
  try {
    zul_quarn::QuarnReader is(bytes, length);
    structure.readFrom(is);
    return true;
  } catch (...) {
    return false;
  }
}
template <zul_quarn::QuarnStructure T>
bool ZULPelagonDeserializeVellObject(T& structure, const std::vector<uint8_t>& bytes) {
  return ZULPelagonDeserializeVellObject(structure, bytes.data(), bytes.size());
}
// A missing data object gives false.
template <zul_quarn::QuarnStructure T>
bool ZULPelagonDeserializeVellObject(T& structure, const std::vector<uint8_t>* data) {
  return data && ZULPelagonDeserializeVellObject(structure, *data);
}
