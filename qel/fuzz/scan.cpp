// Fuzzes the input engines with an arbitrary format and input. The first byte picks the engine
// (A over bytes, W over 16-bit units); the rest is split at the first zero byte into format and
// input. Every conversion gets a pointer to a buffer larger than any token of the input can fill;
// 'S' (which needs a string object) is read as 's', and the format is cut before its 17th '%' so
// that no conversion reaches past the pointers passed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/QelScan.h"

namespace {

constexpr int kSlots = 16;
constexpr size_t kMaxInput = 1024;
// Room for the largest store: a token of kMaxInput units converted to UTF-8 (3 bytes a unit).
constexpr size_t kSlotBytes = 3 * kMaxInput + 16;

alignas(16) unsigned char gSlots[kSlots][kSlotBytes];

template <class U>
std::vector<U> Units(const uint8_t* p, size_t n) {
  std::vector<U> out(n / sizeof(U));
  if (!out.empty()) std::memcpy(out.data(), p, out.size() * sizeof(U));
  return out;
}

template <class U>
void Sanitise(std::vector<U>& fmt) {
  int percents = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && ++percents > kSlots) {
      fmt.resize(i);
      break;
    }
    if (fmt[i] == 'S') fmt[i] = 's';
  }
}

template <class U, class F>
void Run(const std::vector<U>& fmt, const std::vector<U>& in, F scan) {
  void* s[kSlots];
  for (int i = 0; i < kSlots; ++i) s[i] = gSlots[i];
  int r = scan(in.data(), static_cast<int>(in.size()), fmt.data(), static_cast<int>(fmt.size()), s);
  if (r < 0 || r > kSlots) __builtin_trap();
}

int ScanA(const unsigned char* in, int inLen, const unsigned char* fmt, int fmtLen, ...) {
  va_list ap;
  va_start(ap, fmtLen);
  int r = QelVScanfA(in, inLen, fmt, fmtLen, ap);
  va_end(ap);
  return r;
}

int ScanW(const QelChar16* in, int inLen, const QelChar16* fmt, int fmtLen, ...) {
  va_list ap;
  va_start(ap, fmtLen);
  int r = QelVScanfW(in, inLen, fmt, fmtLen, ap);
  va_end(ap);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool wide = data[0] & 1;
  ++data;
  --size;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t fmtSize = zero ? static_cast<size_t>(zero - data) : size;
  const uint8_t* input = zero ? zero + 1 : data + size;
  size_t inSize = static_cast<size_t>(data + size - input);
  if (inSize > kMaxInput) inSize = kMaxInput;

  if (!wide) {
    auto fmt = Units<unsigned char>(data, fmtSize);
    auto in = Units<unsigned char>(input, inSize);
    Sanitise(fmt);
    Run(fmt, in, [](const unsigned char* i, int il, const unsigned char* f, int fl, void** s) {
      return ScanA(i, il, f, fl, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                   s[11], s[12], s[13], s[14], s[15]);
    });
  } else {
    auto fmt = Units<QelChar16>(data, fmtSize);
    auto in = Units<QelChar16>(input, inSize);
    Sanitise(fmt);
    Run(fmt, in, [](const QelChar16* i, int il, const QelChar16* f, int fl, void** s) {
      return ScanW(i, il, f, fl, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                   s[11], s[12], s[13], s[14], s[15]);
    });
  }
  return 0;
}
