/*
 * Wraps OpenSSL's one-shot HMAC and Base64 calls, reporting failure as no value or an empty
 * string.
 */
#include "channel/Envelope/ZULPelagonDigest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ZULPelagon {

std::optional<std::vector<uint8_t>> HMACSHA256(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // OpenSSL reads a null key as no key given, so an empty span passes a real address with length
  // 0.
  static const uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), int(key.size()), data.empty() ? &kEmpty : data.data(),
            data.size(), mac.data(), &length))
    return std::nullopt;
  mac.resize(length);
  return mac;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  if (data.size() > size_t(INT32_MAX) / 4 * 3) return {};
  // The extra byte holds the terminator EVP_EncodeBlock writes: 5 bytes need 8 + 1, then shrink to
  // 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

}  // namespace ZULPelagon
