// OpenSSL keeps single DES in its low-level interface only (the EVP cipher needs the legacy
// provider); that interface is deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "crashreport/request/FNCDataCoding.h"

#include <openssl/des.h>
#include <zlib.h>

#include <cstring>

#include "crashreport/store/FNCDataManager.h"

namespace fennic {
namespace {

using platform::Data;
using platform::Error;

constexpr size_t kBlock = 8;

// A null error pointer is allowed; the caller then learns of the failure only from the empty
// result.
void fail(std::optional<Error>* error, int64_t code, std::string description) {
  if (error) *error = Error::withDescription(std::string(FennicErrorDomain), code, std::move(description));
}

std::optional<Data> des(const Data& in, std::string_view key, bool encrypt, std::optional<Error>* error) {
  if (in.empty()) return in;
  const char* what = encrypt ? "Failed ENCryptDES" : "Failed DECryptDES";
  if (key.size() < kBlock) {
    fail(error, kFNCCryptParamError, what);
    return std::nullopt;
  }
  DES_cblock k, iv;
  std::memcpy(k, key.data(), kBlock);
  // DES_ncbc_encrypt writes the last ciphertext block back into the vector, so the vector needs a
  // copy of its own, apart from the key.
  std::memcpy(iv, key.data(), kBlock);
  DES_key_schedule schedule;
  // The unchecked form ignores DES parity bits and weak keys. The key is text, whose bytes need
  // not have odd parity, and the checked form would refuse it.
  DES_set_key_unchecked(&k, &schedule);

  if (encrypt) {
    // The pad is 1 to 8 bytes, never 0: 13 bytes get 3 and become 16, while 16 bytes get a whole
    // block and become 24. Decryption can thus always read the pad length from the last byte.
    size_t pad = kBlock - in.size() % kBlock;
    Data plain(in);
    plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
    Data out(plain.size());
    DES_ncbc_encrypt(plain.data(), out.data(), static_cast<long>(plain.size()), &schedule, &iv, DES_ENCRYPT);
    return out;
  }
  // Must precede the decryption, which works on whole blocks. As empty input has already returned,
  // at least 8 bytes get past this point, so out.back() and the padding loop stay inside the
  // buffer.
  if (in.size() % kBlock != 0) {
    fail(error, kFNCCryptAlignmentError, what);
    return std::nullopt;
  }
  Data out(in.size());
  DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &schedule, &iv, DES_DECRYPT);
  uint8_t pad = out.back();
  bool valid = pad >= 1 && pad <= kBlock;
  for (size_t i = 0; valid && i < pad; ++i) valid = out[out.size() - 1 - i] == pad;
  if (!valid) {
    fail(error, kFNCCryptDecodeError, what);
    return std::nullopt;
  }
  out.resize(out.size() - pad);
  return out;
}

std::string zlibText(const z_stream& z, int status) {
  return z.msg ? std::string(z.msg) : "zlib status " + std::to_string(status);
}

}  // namespace

std::optional<Data> dataByDECryptDESWithKey(const Data& data, std::string_view key, std::optional<Error>* error) {
  return des(data, key, false, error);
}

std::optional<Data> dataByENCryptDESWithKey(const Data& data, std::string_view key, std::optional<Error>* error) {
  return des(data, key, true, error);
}

std::optional<Data> dataByGZipCompressingWithError(const Data& data, std::optional<Error>* error) {
  if (data.empty()) return data;
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  int st = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (st != Z_OK) {
    fail(error, st, "gzip compression failed: " + zlibText(z, st));
    return std::nullopt;
  }
  // The worst-case size for these settings lets a single deflate call with Z_FINISH complete; any
  // status but Z_STREAM_END below therefore counts as failure.
  Data out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  st = deflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  deflateEnd(&z);
  if (st != Z_STREAM_END) {
    fail(error, st, "gzip compression failed: " + zlibText(z, st));
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

std::optional<Data> dataByGZipDecompressingDataWithError(const Data& data, std::optional<Error>* error,
                                                         size_t maxLength) {
  if (data.empty()) return data;
  z_stream z{};
  int st = inflateInit2(&z, 15 + 16);
  if (st != Z_OK) {
    fail(error, st, "gzip decompression failed: " + zlibText(z, st));
    return std::nullopt;
  }
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  Data out;
  uint8_t chunk[16384];
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    st = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof chunk - z.avail_out;
    // Checked before appending, so out never grows past maxLength; exactly maxLength bytes are
    // still accepted.
    if (out.size() + got > maxLength) {
      inflateEnd(&z);
      fail(error, Z_MEM_ERROR, "gzip data inflates beyond " + std::to_string(maxLength) + " bytes");
      return std::nullopt;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (st == Z_STREAM_END) break;
    // A round that fills the chunk may leave output pending inside zlib even with no input left,
    // so only a round that yields nothing ends the loop. Input cut inside the gzip header is
    // consumed with Z_OK and no output, hence the mapping to Z_BUF_ERROR below.
    if (st != Z_OK || (got == 0 && z.avail_in == 0)) {
      std::string why = st == Z_OK || st == Z_BUF_ERROR ? "the gzip data is cut off" : zlibText(z, st);
      inflateEnd(&z);
      fail(error, st == Z_OK ? Z_BUF_ERROR : st, "gzip decompression failed: " + why);
      return std::nullopt;
    }
  }
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) {
    fail(error, Z_DATA_ERROR, "gzip decompression failed: bytes after the gzip data");
    return std::nullopt;
  }
  return out;
}

}  // namespace fennic
