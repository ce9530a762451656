#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileEncryptor.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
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

// The I/O size for what a descriptor holds: a small file's buffers are no larger than the file
// (whole 8192-byte blocks, so that the chunks fall where they always do), so that a quarantine of
// a small file neither fills nor faults in a large block.
size_t ioSizeFor(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= off_t(kIoSize)) return kIoSize;
  const size_t block = FileEncryptor::kBlockSize;
  return std::max(block, (size_t(st.st_size) + block - 1) / block * block);
}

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

ssize_t preadFull(int fd, uint8_t* out, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

// Reads a descriptor in large pieces and hands out exactly the sizes asked for: from its current
// offset, or (fromStart) from offset 0 with pread, leaving the descriptor's offset alone.
class Reader {
 public:
  explicit Reader(int fd, bool fromStart = false) : fd_(fd), fromStart_(fromStart), buffer_(ioSizeFor(fd)) {}
  // Up to size bytes (fewer only at the end); -1 on a read error.
  ssize_t read(uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      if (pos_ == len_) {
        if (eof_) break;
        ssize_t n = fromStart_ ? preadFull(fd_, buffer_.data(), buffer_.size(), offset_)
                               : ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if (n == 0) {
          eof_ = true;
          break;
        }
        offset_ += n;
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
  bool fromStart_;
  std::vector<uint8_t> buffer_;
  off_t offset_ = 0;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Collects output in large pieces; fd -1 discards.
class Writer {
 public:
  // sizeHint: a descriptor whose size tells how much will be written at most (roughly).
  explicit Writer(int fd, FileDigest* digest = nullptr, int sizeHint = -1)
      : fd_(fd), digest_(digest), limit_(ioSizeFor(sizeHint)) {
    if (fd_ >= 0) buffer_.reserve(limit_ + 2 * FileEncryptor::kMaxChunkLength);
  }
  bool write(const void* data, size_t size) {
    if (fd_ < 0) return true;
    if (digest_) digest_->update(data, size);
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
    return buffer_.size() < limit_ || flush();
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
  size_t limit_;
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
  Writer writer(output, storedDigest, input);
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
  Writer writer(output, nullptr, input);
  bool ok = decryptChunks(input, key, [&](const std::vector<uint8_t>& plain) {
    if (plainDigest) plainDigest->update(plain.data(), plain.size());
    return writer.write(plain.data(), plain.size());
  });
  return writer.flush() && ok;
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

// --- verified encryption -------------------------------------------------------------------------

namespace {

// Decrypts the chunks in cipher[0, size) and compares them with plain[0, plainSize): true when the
// chunks are well formed and decrypt to exactly those bytes.
bool chunksDecryptTo(ChunkCipher& cipher, const uint8_t* data, size_t size, const uint8_t* plain, size_t plainSize,
                     std::vector<uint8_t>& scratch) {
  size_t at = 0, plainAt = 0;
  while (at < size) {
    if (size - at < 8) return false;
    uint32_t check = getLE32(data + at), len = getLE32(data + at + 4);
    if (check != ~len || len == 0 || len > FileEncryptor::kMaxChunkLength || len % 16 != 0) return false;
    at += 8;
    if (size - at < len) return false;
    if (!cipher.run(data + at, len, scratch) || scratch.empty()) return false;
    at += len;
    if (plainSize - plainAt < scratch.size() || std::memcmp(plain + plainAt, scratch.data(), scratch.size()) != 0)
      return false;
    plainAt += scratch.size();
  }
  return plainAt == plainSize;
}

// The stages of a verified encryption, block by block: read and encrypt (the calling thread), the
// original's digest, the read-back check, the stored file's digest. With threads, each later
// stage follows the one it depends on on its own thread, through a ring of blocks; without, every
// block goes through all stages in turn.
class EncryptPipeline {
 public:
  static constexpr size_t kBlock = size_t(1) << 20;  // 128 chunks of the format
  static constexpr size_t kRing = 8;
  static constexpr size_t kThreadedFrom = 4 * kBlock;  // smaller files: one thread
  static constexpr off_t kWritebackEvery = off_t(8) << 20;

  EncryptPipeline(int source, int output, const std::string& key)
      : source_(source), output_(output), encrypt_(0, key), decrypt_(1, key) {}

  std::optional<FileEncryptor::Verified> run() {
    if (!encrypt_.ok() || !decrypt_.ok()) return std::nullopt;
    struct stat st {};
    const bool threaded = ::fstat(source_, &st) == 0 && st.st_size >= off_t(kThreadedFrom);
    const size_t slots = threaded ? kRing : 1;
    // A small file's one slot is the file's size (in whole blocks of the format), not kBlock.
    block_ = threaded ? kBlock : std::min(kBlock, ioSizeFor(source_));
    ring_.resize(slots);
    for (auto& b : ring_) {
      b.plain.resize(block_);
      b.cipher.reserve(block_ + (block_ / FileEncryptor::kBlockSize + 1) * 24);
      b.readBack.reserve(b.cipher.capacity());
    }
    if (!threaded) {
      for (size_t i = 0;; ++i) {
        int got = produce(i);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        Block& b = ring_[0];
        plainDigest_.update(b.plain.data(), b.plainSize);
        if (!verify(b)) return std::nullopt;
        storedDigest_.update(b.readBack.data(), b.readBack.size());
      }
      return finish();
    }
    std::thread plain([this] { stage(kPlainDigest, [this](Block& b) {
      plainDigest_.update(b.plain.data(), b.plainSize);
      return true;
    }); });
    std::thread check([this] { stage(kVerify, [this](Block& b) { return verify(b); }); });
    std::thread stored([this] { stage(kStoredDigest, [this](Block& b) {
      storedDigest_.update(b.readBack.data(), b.readBack.size());
      return true;
    }); });
    for (size_t i = 0;; ++i) {
      if (!waitFree(i)) break;
      int got = produce(i);
      std::lock_guard lock(mutex_);
      if (got < 0) failed_ = true;
      if (got <= 0) {
        total_ = i;
        ended_ = true;
        changed_.notify_all();
        break;
      }
      ++done_[kProduced];
      changed_.notify_all();
    }
    plain.join();
    check.join();
    stored.join();
    if (failed_) return std::nullopt;
    return finish();
  }

 private:
  struct Block {
    std::vector<uint8_t> plain;
    size_t plainSize = 0;
    std::vector<uint8_t> cipher;
    off_t cipherOffset = 0;
    std::vector<uint8_t> readBack;
  };
  enum Stage { kProduced, kPlainDigest, kVerify, kStoredDigest, kStages };

  // Reads and encrypts block i into its slot and writes it: 1 done, 0 end of the source, -1 failed.
  int produce(size_t i) {
    Block& b = ring_[i % ring_.size()];
    ssize_t n = preadFull(source_, b.plain.data(), block_, off_t(i) * off_t(block_));
    if (n < 0) return -1;
    if (n == 0) return 0;
    b.plainSize = size_t(n);
    b.cipher.clear();
    for (size_t at = 0; at < b.plainSize; at += FileEncryptor::kBlockSize) {
      size_t len = std::min(FileEncryptor::kBlockSize, b.plainSize - at);
      if (!encrypt_.run(b.plain.data() + at, len, chunk_) || chunk_.empty()) return -1;
      uint8_t header[8];
      putLE32(header, ~uint32_t(chunk_.size()));
      putLE32(header + 4, uint32_t(chunk_.size()));
      b.cipher.insert(b.cipher.end(), header, header + 8);
      b.cipher.insert(b.cipher.end(), chunk_.begin(), chunk_.end());
    }
    b.cipherOffset = written_;
    if (fs::writeAll(output_, b.cipher.data(), b.cipher.size()) != 0) return -1;
    written_ += off_t(b.cipher.size());
    // Start writing back what is complete, so that the caller's flush finds little left to do.
    if (written_ - writebackFrom_ >= kWritebackEvery) {
      ::sync_file_range(output_, writebackFrom_, written_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
      writebackFrom_ = written_;
    }
    return 1;
  }

  // Reads block b back from the stored file and checks that it decrypts to the original's bytes.
  bool verify(Block& b) {
    b.readBack.resize(b.cipher.size());
    if (preadFull(output_, b.readBack.data(), b.readBack.size(), b.cipherOffset) != ssize_t(b.readBack.size()))
      return false;
    return chunksDecryptTo(decrypt_, b.readBack.data(), b.readBack.size(), b.plain.data(), b.plainSize, plainScratch_);
  }

  // Block i's slot may be filled once every stage is done with the block that held it before.
  bool waitFree(size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      if (failed_) return true;
      if (i < ring_.size()) return true;
      for (int s = kPlainDigest; s < kStages; ++s)
        if (done_[s] + ring_.size() <= i) return false;
      return true;
    });
    return !failed_;
  }

  // Runs one stage over every block, in order, once the stage before it is done with the block.
  template <class Work>
  void stage(Stage s, Work&& work) {
    const Stage before = s == kStoredDigest ? kVerify : kProduced;
    for (size_t i = 0;; ++i) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || done_[before] > i || (ended_ && i >= total_); });
        if (failed_ || (done_[before] <= i && ended_ && i >= total_)) return;
      }
      bool ok = work(ring_[i % ring_.size()]);
      std::lock_guard lock(mutex_);
      if (!ok) failed_ = true;
      else ++done_[s];
      changed_.notify_all();
      if (!ok) return;
    }
  }

  std::optional<FileEncryptor::Verified> finish() {
    return FileEncryptor::Verified{plainDigest_.hexFinal(), storedDigest_.hexFinal()};
  }

  int source_, output_;
  size_t block_ = kBlock;
  ChunkCipher encrypt_, decrypt_;
  std::vector<uint8_t> chunk_, plainScratch_;
  std::vector<Block> ring_;
  FileDigest plainDigest_, storedDigest_;
  off_t written_ = 0, writebackFrom_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t done_[kStages] = {};
  size_t total_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace

std::optional<FileEncryptor::Verified> FileEncryptor::AESEncryptVerified(int source, int output, const std::string& key) {
  if (key.size() != kKeyLength) return std::nullopt;
  EncryptPipeline pipeline(source, output, key);
  return pipeline.run();
}

std::optional<FileEncryptor::Verified> FileEncryptor::AESVerifyStored(int stored, int original, const std::string& key) {
  if (key.size() != kKeyLength) return std::nullopt;
  // The two digests read their files on threads of their own while the comparison runs here.
  auto storedMd5 = std::async(std::launch::async, [stored] { return FileDigest::ofDescriptor(stored); });
  auto plainMd5 = std::async(std::launch::async, [original] { return FileDigest::ofDescriptor(original); });
  bool matches = false;
  {
    ChunkCipher cipher(1, key);
    Reader in(stored, true), orig(original, true);
    std::vector<uint8_t> chunk(kMaxChunkLength), plain, expected(kBlockSize);
    matches = cipher.ok();
    while (matches) {
      uint8_t header[8] = {};
      ssize_t n = in.read(header, sizeof header);
      if (n == 0) {
        uint8_t extra = 0;
        matches = orig.read(&extra, 1) == 0;
        break;
      }
      uint32_t check = getLE32(header), len = getLE32(header + 4);
      matches = n == ssize_t(sizeof header) && check == ~len && len != 0 && len <= kMaxChunkLength && len % 16 == 0 &&
                in.read(chunk.data(), len) == ssize_t(len) && cipher.run(chunk.data(), len, plain) && !plain.empty() &&
                plain.size() <= expected.size() && orig.read(expected.data(), plain.size()) == ssize_t(plain.size()) &&
                std::memcmp(expected.data(), plain.data(), plain.size()) == 0;
    }
  }
  auto s = storedMd5.get();
  auto p = plainMd5.get();
  if (!matches || !s || !p) return std::nullopt;
  return Verified{*p, *s};
}
