/*
 * Computes MD5 digests of bytes fed in pieces, of an open descriptor or of a file. In background
 * mode update() gathers input in current_, hand() queues it in pieces_, and work() digests the
 * queue in order on worker_. mutex_ guards pieces_ and finishing_, while cv_ wakes whichever side
 * is waiting. ofFile() passes its descriptor to ofDescriptor(), which feeds an inline digest.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "platform/fs/Fd.h"

namespace {
constexpr size_t kPieceSize = size_t(1) << 20;
constexpr size_t kMaxPendingPieces = 8;
}  // namespace

FileDigest::FileDigest(Mode mode) : ctx_(EVP_MD_CTX_new()), background_(mode == Mode::Background) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is released here; a
    // null one is accepted.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
  if (background_) {
    current_.reserve(kPieceSize);
    worker_ = std::thread([this] { work(); });
  }
}

FileDigest::~FileDigest() {
  // hexFinal() clears background_ after its join, so the worker is never joined twice.
  if (background_) {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  EVP_MD_CTX_free(ctx_);
}

void FileDigest::update(const void* data, size_t size) {
  if (!size) return;
  if (!background_) {
    EVP_DigestUpdate(ctx_, data, size);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  current_.insert(current_.end(), p, p + size);
  // Input is not split: a single 3 MiB update becomes one 3 MiB piece.
  if (current_.size() >= kPieceSize) {
    std::vector<uint8_t> next;
    next.reserve(kPieceSize);
    hand(std::exchange(current_, std::move(next)));
  }
}

void FileDigest::hand(std::vector<uint8_t> piece) {
  std::unique_lock lock(mutex_);
  // A full queue blocks the caller until the worker takes a piece, which bounds how many copies
  // wait in memory.
  cv_.wait(lock, [&] { return pieces_.size() < kMaxPendingPieces; });
  pieces_.push_back(std::move(piece));
  cv_.notify_all();
}

void FileDigest::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return !pieces_.empty() || finishing_; });
    // finishing_ alone does not end the loop; queued pieces are digested first.
    if (pieces_.empty()) return;
    std::vector<uint8_t> piece = std::move(pieces_.front());
    pieces_.pop_front();
    cv_.notify_all();
    // Digesting without the lock lets hand() queue more meanwhile. ctx_ needs no lock because only
    // the worker uses it until it is joined.
    lock.unlock();
    EVP_DigestUpdate(ctx_, piece.data(), piece.size());
    lock.lock();
  }
}

std::string FileDigest::hexFinal() {
  if (background_) {
    if (!current_.empty()) hand(std::exchange(current_, {}));
    // Wait until the worker has taken and digested every piece.
    std::unique_lock lock(mutex_);
    finishing_ = true;
    cv_.notify_all();
    lock.unlock();
    worker_.join();
    background_ = false;  // later input is digested inline
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 15]);
  }
  return hex;
}

std::optional<std::string> FileDigest::ofDescriptor(int fd) {
  FileDigest digest;
  // No larger than the file (a small file's digest neither fills nor faults in a large buffer).
  struct stat st {};
  size_t size = size_t(1) << 20;
  // A 10000-byte file gets a 10001-byte buffer, an empty one 4096. The size is only a hint, as the
  // loop reads until pread returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < off_t(size))
    size = std::max<size_t>(4096, size_t(st.st_size) + 1);
  std::vector<unsigned char> buffer(size);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    digest.update(buffer.data(), size_t(n));
    offset += n;
  }
  return digest.hexFinal();
}

std::optional<std::string> FileDigest::ofFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, since the type is checked
  // only afterwards, on the descriptor itself.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ofDescriptor(fd.get());
}
