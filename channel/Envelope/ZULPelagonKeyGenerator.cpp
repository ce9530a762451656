#include "channel/Envelope/ZULPelagonKeyGenerator.h"

#include <mutex>
#include <new>
#include <utility>

#include "channel/SM/ZULRand.h"

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kAlphabetSize = sizeof kAlphabet - 1;

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
ZULPelagonKeyGenerator::RandomSource& source() {
  static ZULPelagonKeyGenerator::RandomSource s;
  return s;
}

bool fill(uint8_t* out, size_t n) {
  ZULPelagonKeyGenerator::RandomSource s;
  {
    std::lock_guard<std::mutex> lock(sourceMutex());
    s = source();
  }
  if (s) return s(out, n);
  return ZUL_sysrand(out, n) == 0;
}

}  // namespace

std::optional<std::string> ZULPelagonKeyGenerator::generateRandomStringKeyWithLength(size_t length) {
  try {
    std::vector<uint32_t> values(length);
    if (length && !fill(reinterpret_cast<uint8_t*>(values.data()), length * sizeof(uint32_t))) return std::nullopt;
    std::string key(length, '\0');
    for (size_t i = 0; i < length; ++i) key[i] = kAlphabet[values[i] % kAlphabetSize];
    for (volatile uint32_t& v : values) v = 0;
    return key;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> ZULPelagonKeyGenerator::generateRandomDataKeyWithLength(size_t length) {
  auto key = generateRandomStringKeyWithLength(length);
  if (!key) return std::nullopt;
  return std::vector<uint8_t>(key->begin(), key->end());
}

ZULPelagonKeyGenerator::ScopedRandomSource::ScopedRandomSource(RandomSource s) {
  std::lock_guard<std::mutex> lock(sourceMutex());
  previous_ = std::exchange(source(), std::move(s));
}

ZULPelagonKeyGenerator::ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard<std::mutex> lock(sourceMutex());
  source() = std::move(previous_);
}
