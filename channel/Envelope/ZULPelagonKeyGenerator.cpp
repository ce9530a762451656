#include "channel/Envelope/ZULPelagonKeyGenerator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "channel/SM/ZULRand.h"

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kAlphabetSize = sizeof kAlphabet - 1;

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
ZULPelagonKeyGenerator::RandomSource& source() {
  static ZULPelagonKeyGenerator::RandomSource s;
  return s;
}

// The source the tests put in place, if any (false: none).
bool injected(uint8_t* out, size_t n, bool* ok) {
  ZULPelagonKeyGenerator::RandomSource s;
  {
    std::lock_guard<std::mutex> lock(sourceMutex());
    s = source();
  }
  if (!s) return false;
  *ok = s(out, n);
  return true;
}

bool fill(uint8_t* out, size_t n) {
  bool ok = false;
  if (injected(out, n, &ok)) return ok;
  return ZUL_sysrand(out, n) == 0;
}

// A page of the system generator's bytes for the thread's nonces. The page is mapped with
// MADV_WIPEONFORK: a forked child finds it zeroed, i.e. empty (`ready` 0), and draws its own bytes
// instead of repeating the parent's. Without that protection the pool is not used.
struct NoncePool {
  struct Page {
    uint32_t ready;  // 1 once filled; 0 in a new page and in a forked child's copy
    uint32_t taken;  // bytes of `bytes` already handed out (and wiped)
    uint8_t bytes[4096 - 8];
  };
  static_assert(sizeof(Page) == 4096);
  Page* page = nullptr;
  bool unusable = false;

  ~NoncePool() {
    if (!page) return;
    std::memset(page, 0, sizeof *page);
    munmap(page, sizeof *page);
  }

  bool take(uint8_t* out, size_t n) {
    if (n > sizeof page->bytes || !mapped()) return ZUL_sysrand(out, n) == 0;
    if (page->ready != 1 || sizeof page->bytes - page->taken < n) {
      if (ZUL_sysrand(page->bytes, sizeof page->bytes) != 0) {
        std::memset(page, 0, sizeof *page);
        return false;
      }
      page->ready = 1;
      page->taken = 0;
    }
    uint8_t* from = page->bytes + page->taken;
    std::memcpy(out, from, n);
    std::memset(from, 0, n);
    page->taken += uint32_t(n);
    return true;
  }

  bool mapped() {
    if (page || unusable) return page != nullptr;
    void* p = mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      unusable = true;
      return false;
    }
    if (madvise(p, sizeof(Page), MADV_WIPEONFORK) != 0) {
      munmap(p, sizeof(Page));
      unusable = true;
      return false;
    }
    page = static_cast<Page*>(p);
    return true;
  }
};

bool fillNonce(uint8_t* out, size_t n) {
  bool ok = false;
  if (injected(out, n, &ok)) return ok;
  thread_local NoncePool pool;
  return pool.take(out, n);
}

std::optional<std::string> randomString(size_t length, bool (*draw)(uint8_t*, size_t)) {
  try {
    // The draws of a usual key or nonce fit on the stack; a longer one takes the heap.
    constexpr size_t kOnStack = 64;
    uint32_t onStack[kOnStack];
    std::vector<uint32_t> onHeap(length > kOnStack ? length : 0);
    uint32_t* values = length > kOnStack ? onHeap.data() : onStack;
    auto wipe = [&] {
      for (size_t i = 0; i < length; ++i) const_cast<volatile uint32_t&>(values[i]) = 0;
    };
    if (length && !draw(reinterpret_cast<uint8_t*>(values), length * sizeof(uint32_t))) {
      wipe();
      return std::nullopt;
    }
    std::string key(length, '\0');
    for (size_t i = 0; i < length; ++i) key[i] = kAlphabet[values[i] % kAlphabetSize];
    wipe();
    return key;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> ZULPelagonKeyGenerator::generateRandomStringKeyWithLength(size_t length) {
  return randomString(length, fill);
}

std::optional<std::string> ZULPelagonKeyGenerator::generateNonceWithLength(size_t length) {
  return randomString(length, fillNonce);
}

std::optional<std::vector<uint8_t>> ZULPelagonKeyGenerator::generateRandomDataKeyWithLength(size_t length) {
  auto key = generateRandomStringKeyWithLength(length);
  if (!key) return std::nullopt;
  return std::vector<uint8_t>(key->begin(), key->end());
}

ZULPelagonKeyGenerator::ScopedRandomSource::ScopedRandomSource(RandomSource s) {
  std::lock_guard<std::mutex> lock(sourceMutex());
  previous_ = std::exchange(source(), std::move(s));
}

ZULPelagonKeyGenerator::ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard<std::mutex> lock(sourceMutex());
  source() = std::move(previous_);
}
