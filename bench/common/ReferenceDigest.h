// The reference digest of a file: libcrypto's EVP calls over everything the descriptor holds from
// offset 0, read in pieces of 1 MiB (the work of `openssl dgst`, without starting a program).
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench {

// Lower-case hex, or "" when reading failed.
inline std::string referenceDigest(const EVP_MD* md, int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  std::vector<unsigned char> piece(size_t(1) << 20);
  ssize_t n = 0;
  for (off_t at = 0; (n = ::pread(fd, piece.data(), piece.size(), at)) > 0; at += n)
    EVP_DigestUpdate(ctx, piece.data(), size_t(n));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len && n == 0; ++i) hex += digits[out[i] >> 4], hex += digits[out[i] & 15];
  return hex;
}

}  // namespace bench
