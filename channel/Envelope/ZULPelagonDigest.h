// The digest service the envelopes use: HMAC-SHA256 and standard Base64 (RFC 4648, "=" padding,
// no line breaks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ZULPelagon {

// The 32-byte MAC, or nothing when the digest service fails.
std::optional<std::vector<uint8_t>> HMACSHA256(std::span<const uint8_t> data, std::span<const uint8_t> key);
std::string Base64Encode(std::span<const uint8_t> data);

}  // namespace ZULPelagon
