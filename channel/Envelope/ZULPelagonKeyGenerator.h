// Random keys and nonces: strings of characters drawn from
// "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", each chosen by a random 32-bit
// value modulo 62, from the operating system's cryptographically secure generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ZULPelagonKeyGenerator {
 public:
  // A string of that many characters; nothing when the generator fails or memory is short.
  static std::optional<std::string> generateRandomStringKeyWithLength(size_t length);
  // The UTF-8 bytes of such a string.
  static std::optional<std::vector<uint8_t>> generateRandomDataKeyWithLength(size_t length);
  // A string of the same kind for a nonce, drawn from the thread's pool of the system generator's
  // bytes (one system call for dozens of nonces); the pool's page is emptied in a forked child and
  // each value is wiped from it as it is taken. Keys never come from the pool.
  static std::optional<std::string> generateNonceWithLength(size_t length);

  // Fills n bytes; false when the source fails.
  using RandomSource = std::function<bool(uint8_t* out, size_t n)>;
  // Replaces the generator for the lifetime of the object (tests), then restores the previous one.
  class ScopedRandomSource {
   public:
    explicit ScopedRandomSource(RandomSource source);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

   private:
    RandomSource previous_;
  };
};
