// Base64 and hexadecimal forms of data.
//
// Base64 is the standard alphabet of RFC 4648 with "=" padding and no line breaks. Decoding is
// strict: the text's length is a multiple of four, every character is of the alphabet, and "="
// appears only as the padding of the last group (one or two); anything else gives nothing.
//
// Hexadecimal decoding: an odd-length text gets a leading "0", then each pair of characters gives
// one byte. Only the digits 0-9, a-f and A-F are accepted (no sign, no blank, no "0x"): any other
// character gives nothing. The empty text gives empty data. Encoding writes two lower-case digits
// per byte.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

std::optional<platform::Data> initWithDornBase64EncodedString(std::string_view text);
std::string dornBase64EncodedString(std::span<const uint8_t> data);

std::optional<platform::Data> dornDataWithHexString(std::string_view text);
std::string dornHexString(std::span<const uint8_t> data);
