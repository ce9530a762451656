/*
 * Converts bytes to and from base64 and hexadecimal text. The decoders map characters to digit
 * values, through a table built at compile time for base64 and through hexValue for hexadecimal,
 * and return nullopt as soon as a group or pair holds a bad one. The encoders work out their
 * output size from the input length first.
 */
#include "components/DornComponents/Foundation/DornDataEncoding.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 digit values; 0xFF for every character outside the alphabet.
struct DecodeTable {
  uint8_t value[256];
  constexpr DecodeTable() : value() {
    // Everything starts as invalid and the 64 digits are then overwritten, so '=' stays 0xFF and
    // is rejected wherever it is looked up.
    for (auto& v : value) v = 0xFF;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = uint8_t(i);
  }
};
constexpr DecodeTable kDecode;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<platform::Data> initWithDornBase64EncodedString(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return platform::Data{};
  // The length is a nonzero multiple of four here, so the second-last character exists. "TWE="
  // gives 1 and "TQ==" gives 2.
  const size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  platform::Data out(groups * 3 - padding);
  uint8_t* o = out.data();
  // Every group but the last has four digits.
  for (size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const uint32_t a = kDecode.value[in[0]], b = kDecode.value[in[1]], c = kDecode.value[in[2]], d = kDecode.value[in[3]];
    // Digit values stay below 64, so bit 7 can come only from 0xFF and one test covers all four
    // characters.
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
  }
  // The last group: 2, 3 or 4 digits after its padding.
  const uint32_t a = kDecode.value[in[0]], b = kDecode.value[in[1]];
  // Padding positions count as zero without a lookup, which would reject '='. For "TQ==", T is 19
  // and Q is 16, so the top byte is 19 * 4 + 1 = 77, the letter M.
  const uint32_t c = padding >= 2 ? 0 : kDecode.value[in[2]];
  const uint32_t d = padding >= 1 ? 0 : kDecode.value[in[3]];
  if ((a | b | c | d) & 0x80) return std::nullopt;
  const uint32_t v = a << 18 | b << 12 | c << 6 | d;
  o[0] = uint8_t(v >> 16);
  if (padding < 2) o[1] = uint8_t(v >> 8);
  if (padding < 1) o[2] = uint8_t(v);
  return out;
}

std::string dornBase64EncodedString(std::span<const uint8_t> data) {
  // Filled with '=' beforehand, so the tail below writes only its two or three digits and the
  // padding is already in place.
  std::string out((data.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i) {
    const uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<platform::Data> dornDataWithHexString(std::string_view text) {
  platform::Data out;
  out.reserve(text.size() / 2 + 1);
  size_t i = 0;
  // The first digit stands alone as a low half, which leaves an even number for the pair loop:
  // "abc" gives 0x0a, 0xbc.
  if (text.size() % 2 == 1) {
    int lo = hexValue(text[0]);
    if (lo < 0) return std::nullopt;
    out.push_back(uint8_t(lo));
    i = 1;
  }
  for (; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::string dornHexString(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}
