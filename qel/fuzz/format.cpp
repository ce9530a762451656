// Fuzzes the numeric conversions of the output engines: arbitrary flags, widths and precisions over
// arbitrary doubles (infinities, NaN, huge and tiny magnitudes included) and 64-bit integers.
// Checks that counting and writing agree, that the output stays within the room, and that a
// terminator follows whenever there was room for it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel/QelFormat.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 18) return 0;
  double d;
  long long v;
  std::memcpy(&d, data, 8);
  std::memcpy(&v, data + 8, 8);
  const char* types = "eEfgGdiuxXop";
  const char type = types[data[16] % std::strlen(types)];
  const int room = data[17];
  // The modifier text: flags, digits and at most one '.', limited so that widths stay small enough
  // to allocate; sizes are chosen separately.
  std::string mods = "%";
  const char* allowed = " #+-0123456789.";
  bool dot = false;
  int digits = 0;
  for (size_t i = 18; i < size && mods.size() < 12; ++i) {
    char c = allowed[data[i] % std::strlen(allowed)];
    if (c == '.') {
      if (dot) continue;
      dot = true;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 4) continue;
    }
    mods.push_back(c);
  }
  bool wide64 = (data[16] & 0x80) != 0;
  if (wide64 && std::strchr("diuxXo", type)) mods += "ll";
  mods.push_back(type);

  auto run = [&](char* dst, int r) {
    if (type == 'p') return QelSnprintf(dst, r, mods.c_str(), reinterpret_cast<void*>(v));
    if (std::strchr("eEfgG", type)) return QelSnprintf(dst, r, mods.c_str(), d);
    if (wide64) return QelSnprintf(dst, r, mods.c_str(), v);
    return QelSnprintf(dst, r, mods.c_str(), static_cast<int>(v));
  };
  int full = run(nullptr, 0);
  int counted = std::strchr("eEfgG", type) ? QelSnprintfCountLen(mods.c_str(), d) : full;
  Check(full == counted);
  if (full < 0) return 0;  // an invalid modifier sequence, e.g. a flag after a digit
  std::vector<char> exact(static_cast<size_t>(room));
  Check(run(room ? exact.data() : nullptr, room) == full);
  if (full < room) Check(exact[static_cast<size_t>(full)] == 0);
  std::vector<char> ample(static_cast<size_t>(full) + 1);
  Check(run(ample.data(), full + 1) == full);
  Check(std::strlen(ample.data()) == static_cast<size_t>(full));

  std::u16string w(mods.begin(), mods.end());
  std::vector<char16_t> wbuf(static_cast<size_t>(full) + 1);
  int wn;
  if (type == 'p') wn = QelSwnprintf(wbuf.data(), full + 1, w.c_str(), reinterpret_cast<void*>(v));
  else if (std::strchr("eEfgG", type)) wn = QelSwnprintf(wbuf.data(), full + 1, w.c_str(), d);
  else if (wide64) wn = QelSwnprintf(wbuf.data(), full + 1, w.c_str(), v);
  else wn = QelSwnprintf(wbuf.data(), full + 1, w.c_str(), static_cast<int>(v));
  Check(wn == full);
  for (int i = 0; i < full; ++i) Check(wbuf[static_cast<size_t>(i)] == static_cast<unsigned char>(ample[static_cast<size_t>(i)]));
  return 0;
}
