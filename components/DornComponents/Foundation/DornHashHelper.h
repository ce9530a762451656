// Digests and HMACs of data and of open files (OpenSSL EVP and HMAC).
//
// The text forms give lower-case hexadecimal digits (MD5 32, SHA-1 40, SHA-256 64); the Data forms
// of the HMACs give the raw bytes (20 or 32). Every function answers nothing when the digest cannot
// be computed (for the file forms: a descriptor that cannot be positioned or read).
//
// File forms read the descriptor from its current position after seeking, in chunks of 1 MiB, and
// leave the descriptor's offset where reading stopped:
// - MD5WithFileHandle(fd), SHA1WithFileHandle(fd), SHA256WithFileHandle(fd): the whole file (seek
//   to 0, read to the end);
// - MD5WithFileHandle(fd, offset, length): seek to offset (nothing when the offset afterwards
//   differs), then at most length bytes, stopping early at the end of the file.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/value/Value.h"

class DornHashHelper {
 public:
  using Bytes = std::span<const uint8_t>;

  static std::optional<std::string> MD5WithData(Bytes data);
  static std::optional<std::string> SHA1WithData(Bytes data);
  static std::optional<std::string> SHA256WithData(Bytes data);

  static std::optional<std::string> MD5WithFileHandle(int fd);
  static std::optional<std::string> MD5WithFileHandle(int fd, uint64_t offset, uint64_t length);
  static std::optional<std::string> SHA1WithFileHandle(int fd);
  static std::optional<std::string> SHA256WithFileHandle(int fd);

  static std::optional<std::string> HMACSHA1WithData(Bytes data, Bytes key);
  static std::optional<std::string> HMACSHA256WithData(Bytes data, Bytes key);
  static std::optional<platform::Data> HMACSHA1DataWithData(Bytes data, Bytes key);
  static std::optional<platform::Data> HMACSHA256DataWithData(Bytes data, Bytes key);
};
