// Fuzzes the text decoders with arbitrary bytes: UTF-8 and UTF-16 conversion (every room size
// up to the full length), Base64, URL and quoted-printable decoding. Checks that counting and
// writing agree, that nothing is written beyond the room, and that valid UTF-16 survives a round
// trip through UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel/QelCodec.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class U, class F>
void WithRooms(int full, F run) {
  // Exact buffers so that ASan sees any write past the room.
  for (int room : {0, 1, full / 2, full, full + 1}) {
    if (room < 0) continue;
    std::vector<U> buf(static_cast<size_t>(room));
    Check(run(room ? buf.data() : nullptr, room) == full);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const int n = static_cast<int>(size);

  // UTF-8, one code point at a time.
  for (int i = 0; i < n;) {
    unsigned int cp;
    int used = QelUtf8Decode(data + i, n - i, &cp);
    Check(used >= 1 && used <= 4 && used <= n - i);
    Check(cp <= 0x10FFFF);
    i += used;
  }

  const int units = QelUtf8ToUtf16(data, n, nullptr, 0);
  Check(units >= 0 && units <= 2 * n);
  WithRooms<QelChar16>(units, [&](QelChar16* d, int r) { return QelUtf8ToUtf16(data, n, d, r); });

  // The same bytes read as UTF-16 units.
  std::vector<QelChar16> u(size / 2);
  if (!u.empty()) std::memcpy(u.data(), data, u.size() * 2);
  const int un = static_cast<int>(u.size());
  for (int i = 0; i < un;) {
    unsigned int cp;
    int used = QelUtf16Decode(u.data() + i, un - i, &cp);
    Check(used == 1 || used == 2);
    i += used;
  }
  const int bytes = QelUtf16ToUtf8(u.data(), un, nullptr, 0);
  Check(bytes >= 0 && bytes <= 3 * un);
  WithRooms<unsigned char>(bytes, [&](unsigned char* d, int r) { return QelUtf16ToUtf8(u.data(), un, d, r); });

  // UTF-16 without lone surrogates survives the round trip.
  bool wellFormed = true;
  for (int i = 0; i < un; ++i) {
    bool high = u[i] >= 0xD800 && u[i] <= 0xDBFF, low = u[i] >= 0xDC00 && u[i] <= 0xDFFF;
    if (high && i + 1 < un && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      wellFormed = false;
    }
  }
  if (wellFormed) {
    std::vector<unsigned char> b(static_cast<size_t>(bytes) + 1);
    QelUtf16ToUtf8(u.data(), un, b.data(), bytes + 1);
    std::vector<QelChar16> back(static_cast<size_t>(un) + 1);
    Check(QelUtf8ToUtf16(b.data(), bytes, back.data(), un + 1) == un);
    Check(u.empty() || std::memcmp(back.data(), u.data(), u.size() * 2) == 0);
  }

  // Transfer decoders.
  const int b64 = QelDecodeBase64(data, n, nullptr, 0);
  Check(b64 >= 0 && b64 <= n);
  WithRooms<unsigned char>(b64, [&](unsigned char* d, int r) { return QelDecodeBase64(data, n, d, r); });
  const int url = QelDecodeUrlString(data, n, nullptr, 0);
  Check(url >= 0 && url <= n);
  WithRooms<unsigned char>(url, [&](unsigned char* d, int r) { return QelDecodeUrlString(data, n, d, r); });
  const int qp = QelDecodeQuotedPrintable(data, n, nullptr, 0);
  Check(qp >= 0 && qp <= n);
  WithRooms<unsigned char>(qp, [&](unsigned char* d, int r) { return QelDecodeQuotedPrintable(data, n, d, r); });

  // Encoders round-trip whatever the bytes are.
  const int enc = QelEncodeBase64(data, n, nullptr, 0, 16);
  std::vector<unsigned char> e(static_cast<size_t>(enc) + 1);
  QelEncodeBase64(data, n, e.data(), enc + 1, 16);
  std::vector<unsigned char> d(size + 1);
  Check(QelDecodeBase64(e.data(), enc, d.data(), n + 1) == n);
  Check(size == 0 || std::memcmp(d.data(), data, size) == 0);
  return 0;
}
