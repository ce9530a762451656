#include "components/DornComponents/Foundation/DornHashHelper.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "components/DornComponents/Foundation/DornDataEncoding.h"

namespace {

constexpr size_t kChunk = 0x100000;

std::optional<std::string> digestOf(const EVP_MD* md, DornHashHelper::Bytes data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return std::nullopt;
  return dornHexString({out, len});
}

// Digests from the descriptor's position: at most limit bytes, or to the end of the file.
std::optional<std::string> digestFile(const EVP_MD* md, int fd, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> chunk(kChunk);
  while (limit > 0) {
    size_t want = limit < kChunk ? size_t(limit) : kChunk;
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), size_t(n)) != 1) return std::nullopt;
    limit -= uint64_t(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return dornHexString({out, len});
}

std::optional<std::string> digestWholeFile(const EVP_MD* md, int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  return digestFile(md, fd, std::numeric_limits<uint64_t>::max());
}

// The HMAC contexts of the calling thread, one per digest, made on first use: the one-shot HMAC()
// looks the algorithm up for every call, which costs more than the MAC of a short message. Each
// keeps the key it was last set up with: a MAC under the same key (a session's, message after
// message) restarts from the key's prepared inner and outer state instead of preparing it again.
struct ThreadMac {
  const EVP_MD* md = nullptr;
  EVP_MAC_CTX* context = nullptr;
  std::vector<unsigned char> key;
  bool keyed = false;
};

struct ThreadMacs {
  EVP_MAC* mac = nullptr;
  std::vector<ThreadMac> contexts;

  ~ThreadMacs() {
    for (auto& entry : contexts) {
      EVP_MAC_CTX_free(entry.context);
      if (!entry.key.empty()) OPENSSL_cleanse(entry.key.data(), entry.key.size());
    }
    EVP_MAC_free(mac);
  }

  ThreadMac* contextFor(const EVP_MD* md) {
    for (auto& entry : contexts)
      if (entry.md == md) return &entry;
    if (!mac) mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
                           OSSL_PARAM_construct_end()};
    if (!context || EVP_MAC_CTX_set_params(context, params) != 1) {
      EVP_MAC_CTX_free(context);
      return nullptr;
    }
    contexts.push_back({md, context, {}, false});
    return &contexts.back();
  }
};

bool sameKey(const ThreadMac& entry, DornHashHelper::Bytes key) {
  return entry.keyed && entry.key.size() == key.size() &&
         (key.empty() || CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0);
}

std::optional<platform::Data> hmacOf(const EVP_MD* md, DornHashHelper::Bytes data, DornHashHelper::Bytes key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  if (!md || key.size() > size_t(std::numeric_limits<int>::max())) return std::nullopt;
  // A null key keeps the context's previous one (wanted only when it is the same key), and HMAC()
  // refuses null pointers: empty keys and data are given as a pointer to nothing.
  static const unsigned char kNothing = 0;
  const unsigned char* k = key.empty() ? &kNothing : key.data();
  const unsigned char* d = data.empty() ? &kNothing : data.data();
  thread_local ThreadMacs macs;
  if (ThreadMac* entry = macs.contextFor(md)) {
    size_t length = 0;
    const bool reuse = sameKey(*entry, key);
    entry->keyed = false;
    if (EVP_MAC_init(entry->context, reuse ? nullptr : k, reuse ? 0 : key.size(), nullptr) != 1 ||
        EVP_MAC_update(entry->context, d, data.size()) != 1 ||
        EVP_MAC_final(entry->context, out, &length, sizeof out) != 1)
      return std::nullopt;
    if (!reuse) {
      if (!entry->key.empty()) OPENSSL_cleanse(entry->key.data(), entry->key.size());
      entry->key.assign(key.begin(), key.end());
    }
    entry->keyed = true;
    return platform::Data(out, out + length);
  }
  unsigned int len = 0;
  if (!HMAC(md, k, int(key.size()), d, data.size(), out, &len)) return std::nullopt;
  return platform::Data(out, out + len);
}

std::optional<std::string> hex(const std::optional<platform::Data>& d) {
  if (!d) return std::nullopt;
  return dornHexString(*d);
}

}  // namespace

std::optional<std::string> DornHashHelper::MD5WithData(Bytes data) { return digestOf(EVP_md5(), data); }
std::optional<std::string> DornHashHelper::SHA1WithData(Bytes data) { return digestOf(EVP_sha1(), data); }
std::optional<std::string> DornHashHelper::SHA256WithData(Bytes data) { return digestOf(EVP_sha256(), data); }

std::optional<std::string> DornHashHelper::MD5WithFileHandle(int fd) { return digestWholeFile(EVP_md5(), fd); }

std::optional<std::string> DornHashHelper::MD5WithFileHandle(int fd, uint64_t offset, uint64_t length) {
  if (offset > uint64_t(std::numeric_limits<off_t>::max())) return std::nullopt;
  if (::lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) return std::nullopt;
  return digestFile(EVP_md5(), fd, length);
}

std::optional<std::string> DornHashHelper::SHA1WithFileHandle(int fd) { return digestWholeFile(EVP_sha1(), fd); }
std::optional<std::string> DornHashHelper::SHA256WithFileHandle(int fd) { return digestWholeFile(EVP_sha256(), fd); }

std::optional<std::string> DornHashHelper::HMACSHA1WithData(Bytes data, Bytes key) {
  return hex(hmacOf(EVP_sha1(), data, key));
}
std::optional<std::string> DornHashHelper::HMACSHA256WithData(Bytes data, Bytes key) {
  return hex(hmacOf(EVP_sha256(), data, key));
}
std::optional<platform::Data> DornHashHelper::HMACSHA1DataWithData(Bytes data, Bytes key) {
  return hmacOf(EVP_sha1(), data, key);
}
std::optional<platform::Data> DornHashHelper::HMACSHA256DataWithData(Bytes data, Bytes key) {
  return hmacOf(EVP_sha256(), data, key);
}
