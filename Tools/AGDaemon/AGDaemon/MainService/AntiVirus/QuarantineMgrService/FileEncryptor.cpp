#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileEncryptor.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <memory>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "platform/fs/Fd.h"
#include "platform/fs/FileSystem.h"
#include "platform/log/Log.h"

namespace fs = platform::fs;

std::string FileEncryptResult::description() const {
  return platform::log::format("<FileEncryptResult encryptSuc=%d encryptMethod=%lld>", encryptSuc ? 1 : 0,
                               (long long)encryptMethod);
}

namespace {

constexpr size_t kIoSize = size_t(1) << 20;  // I/O size; the 8192-byte blocks are the format

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// A key's length in characters as the platform's strings count them (UTF-16 units of its UTF-8).
size_t keyLength(const std::string& k) {
  size_t n = 0;
  for (unsigned char c : k) n += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
  return n;
}

// Key and vector as the cipher takes them: 16 bytes of a zero-terminated 17-byte buffer.
struct KeyMaterial {
  unsigned char key[17] = {};
  unsigned char iv[17] = {};
  explicit KeyMaterial(const std::string& k) {
    std::memcpy(key, k.data(), std::min(k.size(), size_t(16)));
    std::memcpy(iv, FileEncryptor::kIV, 16);
  }
  ~KeyMaterial() { OPENSSL_cleanse(key, sizeof key); }
};

// One cipher context reused for every chunk: the key schedule is set once, the vector is reset at
// each chunk (the CBC chain starts afresh).
class ChunkCipher {
 public:
  ChunkCipher(int operation, const std::string& key) : ctx_(EVP_CIPHER_CTX_new()), material_(key), enc_(operation == 0) {
    ok_ = ctx_ && EVP_CipherInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, material_.key, material_.iv, enc_ ? 1 : 0) == 1;
  }
  bool ok() const { return ok_; }
  // Runs one block through the cipher into out (resized to the result). False on a cipher error.
  bool run(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.resize(size + 16);
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, material_.iv, enc_ ? 1 : 0) != 1) return false;
    int len1 = 0, len2 = 0;
    if (EVP_CipherUpdate(ctx_.get(), out.data(), &len1, data, int(size)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_.get(), out.data() + len1, &len2) != 1) return false;
    out.resize(size_t(len1 + len2));
    return true;
  }

 private:
  CipherCtx ctx_;
  KeyMaterial material_;
  bool enc_;
  bool ok_ = false;
};

// Reads a descriptor in large pieces and hands out exactly the sizes asked for.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(kIoSize) {}
  // Up to size bytes (fewer only at the end); -1 on a read error.
  ssize_t read(uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      if (pos_ == len_) {
        if (eof_) break;
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if (n == 0) {
          eof_ = true;
          break;
        }
        pos_ = 0;
        len_ = size_t(n);
      }
      size_t take = std::min(size - done, len_ - pos_);
      std::memcpy(out + done, buffer_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return ssize_t(done);
  }

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Collects output in large pieces; fd -1 discards.
class Writer {
 public:
  explicit Writer(int fd, FileDigest* digest = nullptr) : fd_(fd), digest_(digest) {
    if (fd_ >= 0) buffer_.reserve(kIoSize + 2 * FileEncryptor::kMaxChunkLength);
  }
  bool write(const void* data, size_t size) {
    if (fd_ < 0) return true;
    if (digest_) digest_->update(data, size);
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
    return buffer_.size() < kIoSize || flush();
  }
  bool flush() {
    if (fd_ < 0 || buffer_.empty()) return true;
    int err = fs::writeAll(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return err == 0;
  }

 private:
  int fd_;
  FileDigest* digest_;
  std::vector<uint8_t> buffer_;
};

void putLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
uint32_t getLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::UniqueFd openSource(const std::string& path) {
  return fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}
fs::UniqueFd openDestination(const std::string& path) {
  return fs::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
}

}  // namespace

std::optional<FileEncryptResult> FileEncryptor::encrpytFile(const std::string& source, const std::string& destination) {
  try {
    return innerEncrpytFile(source, destination);
  } catch (const std::exception& e) {
    AG_LOG_PLAIN("加密隔离区文件触发异常：%@", std::string(e.what()));
    return std::nullopt;
  }
}

std::optional<FileEncryptResult> FileEncryptor::innerEncrpytFile(const std::string& source, const std::string& destination) {
  if (!prepareForDestFile(destination)) return std::nullopt;
  return AESEncryptFile(source, destination);
}

bool FileEncryptor::decryptFile(const std::string& stored, const std::string& destination, int64_t encryptMethod,
                                const std::string& encryptParam) {
  try {
    return innerDecryptFile(stored, destination, encryptMethod, encryptParam);
  } catch (const std::exception& e) {
    AG_LOG_PLAIN("解密隔离区文件触发异常：%@", std::string(e.what()));
    return false;
  }
}

bool FileEncryptor::innerDecryptFile(const std::string& stored, const std::string& destination, int64_t encryptMethod,
                                     const std::string& encryptParam) {
  if (!prepareForDestFile(destination)) return false;
  if (encryptMethod == kMethodChunkedAES) return AESDecryptFile(stored, destination, encryptParam);
  if (encryptMethod == kMethodPlainCopy) {
    auto r = copyFile(stored, destination);
    return r && r->encryptSuc;
  }
  return false;
}

std::optional<FileEncryptResult> FileEncryptor::copyFile(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return std::nullopt;
  if (fs::exists(destination) && !fs::removeItem(destination).ok()) return std::nullopt;
  if (!fs::copyItem(source, destination).ok()) return std::nullopt;
  return FileEncryptResult{true, kMethodPlainCopy, ""};
}

std::optional<FileEncryptResult> FileEncryptor::AESEncryptFile(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return std::nullopt;
  fs::UniqueFd in = openSource(source);
  if (!in) return std::nullopt;
  fs::UniqueFd out = openDestination(destination);
  if (!out) return std::nullopt;
  std::string key = getRandomAESKey();
  if (!AESEncryptReadStream(in.get(), out.get(), key)) return std::nullopt;
  return FileEncryptResult{true, kMethodChunkedAES, key};
}

bool FileEncryptor::AESDecryptFile(const std::string& stored, const std::string& destination, const std::string& key) {
  if (stored.empty() || destination.empty() || keyLength(key) != kKeyLength) return false;
  fs::UniqueFd in = openSource(stored);
  if (!in) return false;
  fs::UniqueFd out = openDestination(destination);
  if (!out) return false;
  return AESDecryptReadStream(in.get(), out.get(), key);
}

bool FileEncryptor::AESEncryptReadStream(int input, int output, const std::string& key, FileDigest* plainDigest,
                                         FileDigest* storedDigest) {
  if (keyLength(key) != kKeyLength) return false;
  ChunkCipher cipher(0, key);
  if (!cipher.ok()) return false;
  Reader reader(input);
  Writer writer(output, storedDigest);
  std::vector<uint8_t> block(kBlockSize);
  std::vector<uint8_t> cipherText;
  for (;;) {
    ssize_t n = reader.read(block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) return writer.flush();
    if (plainDigest) plainDigest->update(block.data(), size_t(n));
    if (!cipher.run(block.data(), size_t(n), cipherText) || cipherText.empty()) return false;
    uint8_t header[8];
    uint32_t len = uint32_t(cipherText.size());
    putLE32(header, ~len);
    putLE32(header + 4, len);
    if (!writer.write(header, sizeof header) || !writer.write(cipherText.data(), cipherText.size())) return false;
  }
}

namespace {

// The decrypting chunk loop; sink takes each chunk's plaintext and may stop the loop.
template <class Sink>
bool decryptChunks(int input, const std::string& key, Sink&& sink) {
  if (keyLength(key) != FileEncryptor::kKeyLength) return false;
  ChunkCipher cipher(1, key);
  if (!cipher.ok()) return false;
  Reader reader(input);
  std::vector<uint8_t> chunk(FileEncryptor::kMaxChunkLength);
  std::vector<uint8_t> plain;
  for (;;) {
    uint8_t header[8] = {};
    ssize_t n = reader.read(header, sizeof header);
    if (n < 0) return false;
    if (n == 0) return true;
    uint32_t check = getLE32(header), len = getLE32(header + 4);
    if (check != ~len) return false;
    // The format never writes more than one padded block; a larger or ragged length is damage
    // and is not trusted for a read.
    if (len == 0 || len > FileEncryptor::kMaxChunkLength || len % 16 != 0) return false;
    if (reader.read(chunk.data(), len) != ssize_t(len)) return false;
    if (!cipher.run(chunk.data(), len, plain) || plain.empty()) return false;
    if (!sink(plain)) return false;
  }
}

}  // namespace

bool FileEncryptor::AESDecryptReadStream(int input, int output, const std::string& key, FileDigest* plainDigest) {
  Writer writer(output);
  bool ok = decryptChunks(input, key, [&](const std::vector<uint8_t>& plain) {
    if (plainDigest) plainDigest->update(plain.data(), plain.size());
    return writer.write(plain.data(), plain.size());
  });
  return writer.flush() && ok;
}

bool FileEncryptor::AESDecryptMatches(int storedInput, int original, const std::string& key) {
  Reader reader(original);
  std::vector<uint8_t> expected(kBlockSize);
  bool ok = decryptChunks(storedInput, key, [&](const std::vector<uint8_t>& plain) {
    if (plain.size() > expected.size()) return false;
    return reader.read(expected.data(), plain.size()) == ssize_t(plain.size()) &&
           std::memcmp(expected.data(), plain.data(), plain.size()) == 0;
  });
  uint8_t extra = 0;
  return ok && reader.read(&extra, 1) == 0;
}

std::optional<platform::Data> FileEncryptor::AES128operation(int operation, const uint8_t* data, size_t dataSize,
                                                             const std::string& key) {
  if (!data || dataSize == 0 || keyLength(key) != kKeyLength || (operation != 0 && operation != 1)) return std::nullopt;
  ChunkCipher cipher(operation, key);
  std::vector<uint8_t> out;
  if (!cipher.ok() || !cipher.run(data, dataSize, out)) return std::nullopt;
  return platform::Data(std::move(out));
}

std::string FileEncryptor::getRandomAESKey() {
  uint32_t r[kKeyLength];
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::getrandom(reinterpret_cast<uint8_t*>(r) + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += size_t(n);
  }
  std::string key(kKeyLength, 'A');
  for (size_t i = 0; i < kKeyLength; ++i) key[i] = char('A' + r[i] % 26);
  OPENSSL_cleanse(r, sizeof r);
  return key;
}

bool FileEncryptor::prepareForDestFile(const std::string& destination) {
  if (destination.empty() || isDirectory(destination)) return false;
  std::string parent = fs::deletingLastPathComponent(destination);
  if (isDirectory(parent)) return true;
  return fs::createDirectories(parent).ok();
}
