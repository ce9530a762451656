// The key block of a request and the session grant of a response.
#pragma once

#include <cstdint>
#include <string>

#include "channel/Wire/ZULQuarnStream.h"

namespace ZUL_MSecret {

struct CSSecret : zul_quarn::QuarnStruct<CSSecret> {
  int32_t reserved0 = 0;
  zul_quarn::Bytes encryptedKey;  // the session key under the server's SM2 key (C1||C3||C2)
  std::string productKey;
  int32_t keyMode = 0;  // 1 in every key block built

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &CSSecret::reserved0), field(1, &CSSecret::encryptedKey),
                      field(2, &CSSecret::productKey), field(3, &CSSecret::keyMode));
  }
};

struct SCSecret : zul_quarn::QuarnStruct<SCSecret> {
  std::string sessionID;
  int32_t validity = 0;  // seconds

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    return zul_quarn::fields(field(0, &SCSecret::sessionID), field(1, &SCSecret::validity));
  }
};

}  // namespace ZUL_MSecret
