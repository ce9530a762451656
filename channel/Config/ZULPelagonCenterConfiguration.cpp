/*
 * Keeps configuration fields behind a per-object mutex and derives usable values from text: key
 * bytes from hex, three integers from a dotted version. The get, getOpt and set helpers take a
 * field by reference but touch it only under the lock, and readers receive copies. Log levels sit
 * outside the instances, in one atomic shared by the whole process.
 */
#include "channel/Config/ZULPelagonCenterConfiguration.h"

#include <climits>

#ifndef AEGIRON_BUNDLE_VERSION
#define AEGIRON_BUNDLE_VERSION "1.0.0"
#endif

namespace ZULPelagon {

// Lenient parse: skips leading whitespace, takes one optional sign and stops at the first
// non-digit, so "12b3" gives 12 and text without leading digits gives 0.
int32_t ZULIntValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Capping at 2147483648 after each digit keeps the next multiplication within int64_t however
    // long the text is. The cap is one above INT32_MAX so that "-2147483648" still comes out
    // exact.
    if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

}  // namespace ZULPelagon

namespace {

std::atomic<uint64_t>& logLevelsValue() {
  static std::atomic<uint64_t> v{0};
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or a non-hex character rejects the whole text; empty text gives an empty vector, not
// nullopt.
std::optional<std::vector<uint8_t>> bytesOfHex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

}  // namespace

ZULPelagonCenterConfiguration::ZULPelagonCenterConfiguration()
    : buildVersion_(AEGIRON_BUNDLE_VERSION), buildNumber_(AEGIRON_BUNDLE_VERSION) {}

ZULPelagonCenterConfiguration& ZULPelagonCenterConfiguration::masterConfiguration() {
  // Initialised once even with concurrent first callers, and never deleted, so the reference stays
  // valid during static destruction.
  static ZULPelagonCenterConfiguration* master = [] {
    auto* c = new ZULPelagonCenterConfiguration();
    c->setIsMasterConfiguration(true);
    return c;
  }();
  return *master;
}

std::string ZULPelagonCenterConfiguration::get(const std::optional<std::string>& field) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return field.value_or("");
}

// Unlike get, keeps an unset field distinct from an empty string.
std::optional<std::string> ZULPelagonCenterConfiguration::getOpt(const std::optional<std::string>& field) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return field;
}

void ZULPelagonCenterConfiguration::set(std::optional<std::string>& field, std::optional<std::string> v) {
  std::lock_guard<std::mutex> lock(mutex_);
  field = std::move(v);
}

void ZULPelagonCenterConfiguration::setSM2PublicKey(std::optional<std::string> v) {
  std::optional<std::vector<uint8_t>> data;
  // Decoded before locking; text and bytes then change together. Malformed hex keeps the text but
  // clears the bytes.
  if (v) data = bytesOfHex(*v);
  std::lock_guard<std::mutex> lock(mutex_);
  SM2PublicKey_ = std::move(v);
  SM2PublicKeyData_ = std::move(data);
}

std::optional<std::vector<uint8_t>> ZULPelagonCenterConfiguration::SM2PublicKeyData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return SM2PublicKeyData_;
}

void ZULPelagonCenterConfiguration::setSM2PublicKeyData(std::optional<std::vector<uint8_t>> v) {
  std::lock_guard<std::mutex> lock(mutex_);
  SM2PublicKeyData_ = std::move(v);
}

ZULPelagon::ZULBuildVersion ZULPelagonCenterConfiguration::_buildVersion() const {
  std::string text = buildVersion();
  int32_t parts[3] = {0, 0, 0};
  size_t start = 0;
  // Missing parts stay 0 and a fourth is ignored: "2.10" gives {2, 10, 0}.
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    size_t dot = text.find('.', start);
    std::string_view part = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    parts[i] = ZULPelagon::ZULIntValue(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

uint64_t ZULPelagonCenterConfiguration::logLevels() { return logLevelsValue().load(); }
void ZULPelagonCenterConfiguration::setLogLevels(uint64_t levels) { logLevelsValue().store(levels); }
