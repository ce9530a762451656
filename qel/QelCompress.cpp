#include "qel/QelCompress.h"

#include <zlib.h>

#include <cstdint>
#include <utility>

namespace {

// The step by which the output grows; the first growth of an empty string gives 516 bytes of room.
constexpr int KGrowStep = 512;

int MapZlib(int z) {
  if (z == Z_STREAM_END) return KQelErrNone;
  if (z == Z_MEM_ERROR) return KQelErrNoMemory;
  return KQelErrCorrupt;
}

bool SameBuffer(const QelStr8& out, const QelDesC8& in) {
  const unsigned char* o = out.Ptr();
  const unsigned char* i = in.Ptr();
  if (static_cast<const void*>(&out) == static_cast<const void*>(&in)) return true;
  if (!o || !i) return false;
  const auto ob = reinterpret_cast<uintptr_t>(o);
  const auto ib = reinterpret_cast<uintptr_t>(i);
  return ib < ob + static_cast<uintptr_t>(out.Capacity()) &&
         ob < ib + static_cast<uintptr_t>(in.Length());
}

// One loop serves both directions. The output grows by at least KGrowStep and at least doubles its
// capacity each time, so filling a large body costs a linear number of copied bytes; small bodies
// (up to 512 bytes) get exactly one buffer of 516 bytes.
int Run(QelStr8& out, const QelDesC8& in, bool deflating, int limit) {
  z_stream zs{};
  int z = deflating ? deflateInit(&zs, Z_DEFAULT_COMPRESSION) : inflateInit(&zs);
  if (z != Z_OK) return z == Z_MEM_ERROR ? KQelErrNoMemory : KQelErrCorrupt;

  // A descriptor without data (an invalid kind) is an empty input, whatever its length bits say.
  zs.next_in = const_cast<Bytef*>(in.Ptr());
  zs.avail_in = in.Ptr() ? static_cast<uInt>(in.Length()) : 0u;
  out.SetLength(0);

  bool overLimit = false;
  for (;;) {
    const int len = out.Length();
    const int cap = out.Capacity();
    if (static_cast<int64_t>(cap) < static_cast<int64_t>(len) + KGrowStep && cap <= limit) {
      int64_t target = static_cast<int64_t>(cap) + KGrowStep;
      if (target < 2 * static_cast<int64_t>(cap)) target = 2 * static_cast<int64_t>(cap);
      if (target > limit) target = limit;
      const int r = out.Resize(static_cast<int>(target));
      if (r != KQelErrNone) {
        z = Z_MEM_ERROR;
        break;
      }
    }
    const int room = out.Capacity() - len;
    zs.next_out = out.Ptr() + len;
    zs.avail_out = static_cast<uInt>(room);
    z = deflating ? deflate(&zs, Z_FINISH) : inflate(&zs, Z_NO_FLUSH);
    if (z == Z_NEED_DICT) z = Z_DATA_ERROR;
    if (z < 0) break;
    const int produced = room - static_cast<int>(zs.avail_out);
    if (static_cast<int64_t>(len) + produced > limit) {
      // The capacity always exceeds the limit by at least one byte, so a stream that keeps going
      // past the limit is caught here.
      out.SetLength(limit);
      overLimit = true;
      break;
    }
    out.SetLength(len + produced);
    // A stream that ended exactly at the end of the room gets one more round, which grows the
    // string so that a terminator fits after the content (zlib repeats its end result).
    if (zs.avail_out != 0) break;
  }

  if (deflating) {
    deflateEnd(&zs);
  } else {
    inflateEnd(&zs);
  }
  if (overLimit) return KQelErrCorrupt;
  return MapZlib(z);
}

int RunSafe(QelStr8& out, const QelDesC8& in, bool deflating, int limit) {
  if (!SameBuffer(out, in)) return Run(out, in, deflating, limit);
  // The input lies in the output string: work into a fresh string and hand its buffer over.
  QelStr8 tmp;
  const int r = Run(tmp, in, deflating, limit);
  QelStr8::Swap(out, tmp);
  return r;
}

}  // namespace

int QelCompress::Compress(QelStr8& out, const QelDesC8& in) {
  return RunSafe(out, in, true, KQelMaxLength);
}

int QelCompress::Decompress(QelStr8& out, const QelDesC8& in) {
  return RunSafe(out, in, false, KQelDecompressMaxLength);
}

int QelCompress::Decompress(QelStr8& out, const QelDesC8& in, int maxLength) {
  if (maxLength < 0) maxLength = 0;
  if (maxLength > KQelMaxLength) maxLength = KQelMaxLength;
  return RunSafe(out, in, false, maxLength);
}
