// The channel's two serialisation entry points. They never throw: any exception of the stream
// (or of memory) becomes a false result.
#pragma once

#include <optional>
#include <vector>

#include "channel/Wire/ZULQuarnStream.h"

namespace zul_quarn::detail {

// The writer of the calling thread, kept from one structure to the next: an envelope's body and
// head are written into room that is already there instead of a new buffer grown step by step for
// each. A structure written while the kept writer is in use (from inside another one's writeTo)
// gets a fresh writer; a buffer grown past kKeptWriterRoom, or left by a write that failed, is let
// go rather than kept.
inline constexpr size_t kKeptWriterRoom = 64 * 1024;

struct KeptWriter {
  std::optional<QuarnWriter> writer;
  bool busy = false;
};

inline KeptWriter& keptWriter() {
  thread_local KeptWriter kept;
  return kept;
}

template <zul_quarn::QuarnStructure T>
bool writeInto(QuarnWriter& os, const T& structure, std::vector<uint8_t>& out) {
  try {
    structure.writeTo(os);
    const auto& buffer = os.getBuffer();
    out.assign(buffer.getBuffer(), buffer.getBuffer() + buffer.getLength());
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zul_quarn::detail

// Writes the structure (with the thread's kept writer, see above) and replaces out with the bytes;
// false when writing failed (out is then untouched).
template <zul_quarn::QuarnStructure T>
bool ZULPelagonSerializeVellObject(const T& structure, std::vector<uint8_t>& out) {
  auto& kept = zul_quarn::detail::keptWriter();
  if (kept.busy) {
    try {
      zul_quarn::QuarnWriter os;
      return zul_quarn::detail::writeInto(os, structure, out);
    } catch (...) {
      return false;
    }
  }
  bool ok = false;
  kept.busy = true;
  try {
    if (!kept.writer) kept.writer.emplace();
    kept.writer->getBuffer().clear();
    ok = zul_quarn::detail::writeInto(*kept.writer, structure, out);
  } catch (...) {
    ok = false;
  }
  if (!ok || !kept.writer || kept.writer->getBuffer().getCapacity() > zul_quarn::detail::kKeptWriterRoom)
    kept.writer.reset();
  kept.busy = false;
  return ok;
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
