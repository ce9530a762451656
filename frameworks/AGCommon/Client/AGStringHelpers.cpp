/*
 * Stateless text helpers for digests, weekday words, cutting text and comparing versions.
 * compareVersion() splits both versions into numbers with fieldsOf() and compares the lists.
 */
#include "frameworks/AGCommon/Client/AGStringHelpers.h"

#include <charconv>
#include <vector>

#include "components/DornComponents/Foundation/DornHashHelper.h"
#include "platform/app/ConsoleUser.h"

std::string md5String(std::string_view text) {
  return DornHashHelper::MD5WithData({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).value_or("");
}

std::string agChineseWeekdayWithInteger(int64_t index) {
  static const char* const words[] = {"一", "二", "三", "四", "五", "六", "日"};
  return index >= 0 && index < 7 ? words[index] : "";
}

std::string stringWithLimitCharacterCount(std::string_view text, size_t count) {
  size_t pos = 0, seen = 0;
  while (pos < text.size() && seen < count) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the length: 0xE4 starts a three-byte character. A stray byte counts as
    // one character, so the loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    pos += len;
    ++seen;
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::string getUserHomePath() { return platform::app::consoleUserHome(); }

namespace {

std::vector<uint64_t> fieldsOf(std::string_view v) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  // Using <= lets a trailing dot yield a last field: "1." gives 1 and 0, and empty text gives a
  // single 0.
  while (pos <= v.size()) {
    size_t end = v.find('.', pos);
    if (end == std::string_view::npos) end = v.size();
    uint64_t n = 0;
    std::string_view f = v.substr(pos, end - pos);
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), n);
    // A field must be numeric to its end, so "2b" counts as 0, not 2.
    if (ec != std::errc() || ptr != f.data() + f.size()) n = 0;
    out.push_back(n);
    pos = end + 1;
  }
  return out;
}

}  // namespace

bool compareVersion(std::string_view version, std::string_view other) {
  auto a = fieldsOf(version), b = fieldsOf(other);
  size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  // Vectors compare field by field as numbers, so "1.10" is newer than "1.9". Equal versions give
  // false.
  return a > b;
}
