// Byte transforms of the SDK's requests and answers: DES-CBC with PKCS#7 padding (the strategies
// the report service sends) and gzip (request packages, strategies).
//
// DES: the key's first 8 UTF-8 bytes are both the key and the initialisation vector. The cipher is
// OpenSSL's single DES, which needs no provider. Failures answer nothing and give an error of the
// domain "com.veltrano.fennic.error" whose code is the cipher service's status and whose description
// is "Failed DECryptDES" ("Failed ENCryptDES"): a key of fewer than 8 bytes (kFNCCryptParamError),
// ciphertext that is not a whole number of blocks (kFNCCryptAlignmentError), padding that is not
// PKCS#7 (kFNCCryptDecodeError). Empty input is answered unchanged.
//
// gzip: RFC 1952 at zlib's default level (window bits 31, memory level 8, the default strategy).
// Decompression takes exactly one gzip member and refuses output beyond a limit (1 MiB unless told
// otherwise), so that a small payload cannot inflate into the whole memory; it also refuses a member
// that is cut off or followed by more bytes. Empty input is answered unchanged. Failures answer
// nothing and give an error of the same domain whose code is zlib's status.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/value/Value.h"

namespace fennic {

inline constexpr size_t FNCMaxInflatedLength = size_t(1) << 20;

// The cipher service's statuses.
enum FNCCryptStatus : int64_t {
  kFNCCryptParamError = -4300,
  kFNCCryptAlignmentError = -4303,
  kFNCCryptDecodeError = -4304,
};

std::optional<platform::Data> dataByDECryptDESWithKey(const platform::Data& data, std::string_view key,
                                                      std::optional<platform::Error>* error = nullptr);
std::optional<platform::Data> dataByENCryptDESWithKey(const platform::Data& data, std::string_view key,
                                                      std::optional<platform::Error>* error = nullptr);
std::optional<platform::Data> dataByGZipCompressingWithError(const platform::Data& data,
                                                             std::optional<platform::Error>* error = nullptr);
std::optional<platform::Data> dataByGZipDecompressingDataWithError(const platform::Data& data,
                                                                   std::optional<platform::Error>* error = nullptr,
                                                                   size_t maxLength = FNCMaxInflatedLength);

}  // namespace fennic
