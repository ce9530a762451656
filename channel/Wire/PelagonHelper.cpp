/*
 * Packs channel bodies for sending and unpacks those received. An outgoing item is compressed and
 * then encrypted; an incoming one is decrypted and then inflated, with one plain command skipping
 * the cipher both ways. Each byte transformation builds its result locally and moves it into the
 * output only on success. The zlib streams belong to the calling thread and need no lock, while
 * the network type provider is shared by all threads and guarded by a mutex.
 */
#include "channel/Wire/PelagonHelper.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>

#include "channel/Wire/ZULPelagonSerialize.h"
#include "qel/QelCipher.h"
#include "qel/QelCompress.h"
#include "qel/QelStr8.h"

namespace ZULPelagon {

namespace {

// A function-local static is built on first use, so a provider can be installed even from another
// file's static initialiser.
std::mutex& providerMutex() {
  static std::mutex m;
  return m;
}
std::function<int()>& provider() {
  static std::function<int()> p;
  return p;
}

constexpr int kPlainCmd = 152;
// Answers carry the request's command plus 10000: 152 + 10000 = 10152.
constexpr int kPlainReplyCmd = 10152;
constexpr int kCipherScratch = 1024;

using Bytes = PelagonHelper::Bytes;

// The zlib streams of the thread, made once and reset for every body: one envelope's deflate and
// inflate state would otherwise be allocated and freed (about 300 KiB) for each request and answer.
// A reset stream gives the same bytes as a new one.
struct ThreadStreams {
  // Zeroed members matter: zlib reads the allocator fields at init, and null selects its default
  // allocator.
  z_stream deflater{};
  z_stream inflater{};
  // Set only after init has succeeded, so the destructor never ends a stream that was not started.
  bool deflaterReady = false;
  bool inflaterReady = false;
  ~ThreadStreams() {
    if (deflaterReady) deflateEnd(&deflater);
    if (inflaterReady) inflateEnd(&inflater);
  }
};

ThreadStreams& streams() {
  thread_local ThreadStreams s;
  return s;
}

bool deflateAll(const Bytes& in, Bytes& out) {
  ThreadStreams& s = streams();
  if (!s.deflaterReady) {
    if (deflateInit(&s.deflater, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    s.deflaterReady = true;
  } else if (deflateReset(&s.deflater) != Z_OK) {
    return false;
  }
  z_stream& zs = s.deflater;
  // deflateBound gives the worst-case size for this stream's settings, so one deflate call with
  // Z_FINISH can complete. It needs an initialised stream, hence its place after the init or
  // reset.
  Bytes result(deflateBound(&zs, uLong(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = result.data();
  zs.avail_out = uInt(result.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return false;
  result.resize(result.size() - zs.avail_out);
  out = std::move(result);
  return true;
}

// The whole stream, at most limit bytes; what follows its end is not read.
bool inflateAll(const Bytes& in, Bytes& out, size_t limit) {
  ThreadStreams& s = streams();
  if (!s.inflaterReady) {
    if (inflateInit(&s.inflater) != Z_OK) return false;
    s.inflaterReady = true;
  } else if (inflateReset(&s.inflater) != Z_OK) {
    return false;
  }
  z_stream& zs = s.inflater;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  // Starts at four times the input, at least 512 bytes, and never above limit + 1. The extra byte
  // is what reveals an overlong stream. With 300 bytes in and a limit of 3000 the sizes go 1200,
  // 2400, 3001.
  Bytes result(std::min(std::max<size_t>(4 * in.size(), 512), limit + 1));
  size_t produced = 0;
  for (;;) {
    if (produced == result.size()) {
      // The buffer is full and already holds limit + 1 bytes, so growing further is pointless.
      if (result.size() > limit) return false;
      result.resize(std::min(result.size() * 2, limit + 1));
    }
    zs.next_out = result.data() + produced;
    zs.avail_out = uInt(result.size() - produced);
    int z = inflate(&zs, Z_NO_FLUSH);
    produced = result.size() - zs.avail_out;
    if (z == Z_STREAM_END) break;
    // A buffer error with no output room left only means the buffer must grow; the next round does
    // that. Any other error ends the attempt, including the one for empty input.
    if (z != Z_OK && !(z == Z_BUF_ERROR && zs.avail_out == 0)) return false;
    if (zs.avail_in == 0 && zs.avail_out != 0) return false;  // the stream ends before its end
  }
  // Catches a stream whose end falls exactly on the extra byte, which leaves the loop before the
  // check at its top.
  if (produced > limit) return false;
  result.resize(produced);
  out = std::move(result);
  return true;
}

using CipherFn = int (*)(const unsigned char*, int, const unsigned char*, int, unsigned char*, int);

bool runCipher(const Bytes& in, Bytes& out, const std::string& key, CipherFn fn) {
  // Keeps the input length plus the scratch room within int, the type the cipher takes: the
  // longest input accepted is 2147483647 - 1024 = 2147482623 bytes.
  if (in.size() > size_t(INT32_MAX - kCipherScratch)) return false;
  Bytes scratch(in.size() + kCipherScratch);
  int n = fn(in.data(), int(in.size()), reinterpret_cast<const unsigned char*>(key.data()), int(key.size()),
             scratch.data(), int(scratch.size()));
  // The cipher returns the length it wrote; a negative value means failure.
  if (n < 0) return false;
  scratch.resize(size_t(n));
  out = std::move(scratch);
  return true;
}

}  // namespace

void PelagonHelper::SetNetworkTypeProvider(std::function<int()> p) {
  std::lock_guard<std::mutex> lock(providerMutex());
  provider() = std::move(p);
}

int32_t PelagonHelper::GetCurrentApnType() {
  std::function<int()> p;
  {
    std::lock_guard<std::mutex> lock(providerMutex());
    // The provider is copied under the lock and called outside it, so a slow provider blocks
    // nobody and one that calls SetNetworkTypeProvider does not deadlock.
    p = provider();
  }
  return p && p() == 2 ? 1 : 0;
}

int32_t PelagonHelper::GetCurrentNetType() { return 0; }

bool PelagonHelper::Compress(const Bytes& in, Bytes& out) {
  if (in.size() > size_t(KQelMaxLength)) return false;
  return deflateAll(in, out);
}
bool PelagonHelper::Decompress(const Bytes& in, Bytes& out) { return Decompress(in, out, KQelDecompressMaxLength); }
bool PelagonHelper::Decompress(const Bytes& in, Bytes& out, int maxLength) {
  if (in.size() > size_t(KQelMaxLength)) return false;
  // A negative maximum becomes 0, which lets only a stream that inflates to nothing succeed.
  return inflateAll(in, out, size_t(std::clamp(maxLength, 0, int(KQelMaxLength))));
}

bool PelagonHelper::Encrypt(const Bytes& in, Bytes& out, const std::string& key) {
  return runCipher(in, out, key, QelXxteaEncrypt);
}
bool PelagonHelper::Decrypt(const Bytes& in, Bytes& out, const std::string& key) {
  return runCipher(in, out, key, QelXxteaDecrypt);
}

std::optional<Bytes> PelagonHelper::ClientPelagonToData(const MZULPelagon::CSPelagon& body) {
  return ZULPelagonSerializeVellObject(body);
}

std::optional<MZULPelagon::SCPelagon> PelagonHelper::DataToServerPelagon(const Bytes& data) {
  MZULPelagon::SCPelagon body;
  if (!ZULPelagonDeserializeVellObject(body, data)) return std::nullopt;
  return body;
}

int PelagonHelper::AddClientTessikToClientPelagon(MZULPelagon::CSPelagon& body, const MZULPelagon::CSTessik& item,
                                                  const std::string* key) {
  // Works on a copy and appends it last, so a failure at any step leaves the request body as it
  // was.
  MZULPelagon::CSTessik packed = item;
  if (!Compress(item.body, packed.body)) return -1;
  if (item.cmd != kPlainCmd) {
    if (!key || key->empty()) return -3;
    Bytes compressed = std::move(packed.body);
    if (!Encrypt(compressed, packed.body, *key)) return -4;
  }
  body.tessiks.push_back(std::move(packed));
  return 0;
}

int PelagonHelper::GetServerTessikFromServerPelagon(MZULPelagon::SCTessik& item, const MZULPelagon::SCPelagon& body,
                                                    ZUL_MCommon::ECmd cmd, const std::string* key) {
  // Stays -7 unless an item with the command is found. If the first match gives -6 and the second
  // unpacks, the result is 0; if no match unpacks, item is left holding the last one tried, still
  // packed.
  int result = -7;
  for (const MZULPelagon::SCTessik& candidate : body.tessiks) {
    if (candidate.cmd != cmd) continue;
    item = candidate;
    result = UnpackServerTessik(item, key);
    if (result == 0) break;
  }
  return result;
}

int PelagonHelper::UnpackServerTessik(MZULPelagon::SCTessik& item, const std::string* key) {
  if (item.body.empty()) return 0;
  // The item's body is replaced only after inflating succeeds, so a failed call leaves it packed.
  // A null key gives -5, whereas an empty one goes on to Decrypt.
  Bytes plain = item.body;
  if (item.cmd != kPlainReplyCmd) {
    if (!key) return -5;
    if (!Decrypt(item.body, plain, *key)) return -6;
  }
  Bytes inflated;
  if (!Decompress(plain, inflated)) return -2;
  item.body = std::move(inflated);
  return 0;
}

}  // namespace ZULPelagon
