// The task errors the envelopes lead to. The base task reports them in this domain.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::string_view kZULPelagonTaskErrorDomain = "ZULPelagonTaskErrorDomain";

enum ZULPelagonTaskError : int64_t {
  kZULPelagonTaskErrorUndecodableResponse = 1301,  // the response cannot be parsed or decrypted
  kZULPelagonTaskErrorNoItems = 1302,              // the response carries no items
  kZULPelagonTaskErrorUnanswered = 1303,           // an exchange was left unanswered
  // No envelope goes out that the server cannot open or check:
  kZULPelagonTaskErrorNoKeyBlock = 1304,         // no session and no key block (no SM2 key, or SM2 failed)
  kZULPelagonTaskErrorNoSignature = 1305,        // the body's signature could not be made
  kZULPelagonTaskErrorUnprotectedResponse = 1306,  // a response body in clear while that is refused
};
