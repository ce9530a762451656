// The image bytes carried by a QR-code reply: its buffer text is Base64 that the back end may break
// into lines or pad with other characters. Every character outside the Base64 alphabet (letters,
// digits, "+", "/") and its padding "=" is skipped; what remains must be standard Base64 (a length
// that is a multiple of four, "=" only as the one or two last characters), else there are no bytes.
//
// Thread-safety: reentrant.
#pragma once

#include <optional>
#include <string_view>

#include "platform/value/Value.h"

std::optional<platform::Data> AGPCMDataFromQRCodeBuffer(std::string_view buffer);
