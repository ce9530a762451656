// Decompress of outside bytes: only 0, -4 or -20, never a crash, never more than the limit.
//
// The first byte picks how the input becomes a stream: taken as it is, or made into a valid zlib
// stream (at a chosen level and strategy, so stored, fixed and dynamic blocks all occur) and then
// damaged or cut at input-chosen places. That reaches deep into inflate even without coverage
// feedback from zlib itself. Every input must also survive a Compress/Decompress round trip.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel/QelCompress.h"

namespace {

void Check(const std::vector<unsigned char>& stream, int limit) {
  QelPtrC8 in(stream.data(), static_cast<int>(stream.size()));
  QelStr8 out;
  const int r = limit < 0 ? QelCompress::Decompress(out, in)
                          : QelCompress::Decompress(out, in, limit);
  if (r != 0 && r != KQelErrNoMemory && r != KQelErrCorrupt) std::abort();
  if (out.Length() > (limit < 0 ? KQelDecompressMaxLength : limit)) std::abort();
  if (out.Capacity() > 0 && out.Length() >= out.Capacity()) std::abort();
  if (out.PtrZ()[out.Length()] != 0) std::abort();
}

std::vector<unsigned char> ZlibStream(const uint8_t* p, size_t n, int level, int strategy) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
  std::vector<unsigned char> out(deflateBound(&zs, n) + 16);
  zs.next_in = const_cast<Bytef*>(p);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  const uint8_t knob = data[1];
  const uint8_t* body = data + 2;
  const size_t n = size - 2;

  std::vector<unsigned char> stream;
  if ((mode & 3) == 0) {
    stream.assign(body, body + n);
  } else {
    static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    stream = ZlibStream(body, n, knob % 10, kStrategies[(knob / 10) % 5]);
    // Damage: flip bits at input-chosen places, or cut the stream short.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ body[i]) * 16777619u;
    const int flips = (mode >> 2) & 3;
    for (int f = 0; f < flips && !stream.empty(); ++f) {
      h = h * 1103515245u + 12345u;
      stream[(h >> 8) % stream.size()] ^= static_cast<unsigned char>(1u << (h & 7));
    }
    if ((mode & 3) == 2 && !stream.empty()) stream.resize((h >> 4) % stream.size());
  }

  Check(stream, -1);
  Check(stream, knob * 4);  // tight limits take the refusal path

  QelPtrC8 in(body, static_cast<int>(n));
  QelStr8 packed, back;
  if (QelCompress::Compress(packed, in) != 0) std::abort();
  if (QelCompress::Decompress(back, packed) != 0) std::abort();
  if (back.Length() != static_cast<int>(n) || std::memcmp(back.Ptr(), body, n) != 0) std::abort();
  return 0;
}
