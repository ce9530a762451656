#include "channel/Wire/PelagonHelper.h"

#include <mutex>

#include "channel/Wire/ZULPelagonSerialize.h"
#include "qel/QelCipher.h"
#include "qel/QelCompress.h"
#include "qel/QelStr8.h"

namespace ZULPelagon {

namespace {

std::mutex& providerMutex() {
  static std::mutex m;
  return m;
}
std::function<int()>& provider() {
  static std::function<int()> p;
  return p;
}

constexpr int kPlainCmd = 152;
constexpr int kPlainReplyCmd = 10152;
constexpr int kCipherScratch = 1024;

using Bytes = PelagonHelper::Bytes;

bool runQel(const Bytes& in, Bytes& out, int (*op)(QelStr8&, const QelDesC8&)) {
  if (in.size() > size_t(KQelMaxLength)) return false;
  QelStr8 result;
  QelPtrC8 src(in.data(), int(in.size()));
  if (op(result, src) != 0) return false;
  out.assign(result.Ptr(), result.Ptr() + result.Length());
  return true;
}

int compressOp(QelStr8& out, const QelDesC8& in) { return QelCompress::Compress(out, in); }
int decompressOp(QelStr8& out, const QelDesC8& in) { return QelCompress::Decompress(out, in); }

using CipherFn = int (*)(const unsigned char*, int, const unsigned char*, int, unsigned char*, int);

bool runCipher(const Bytes& in, Bytes& out, const std::string& key, CipherFn fn) {
  if (in.size() > size_t(INT32_MAX - kCipherScratch)) return false;
  Bytes scratch(in.size() + kCipherScratch);
  int n = fn(in.data(), int(in.size()), reinterpret_cast<const unsigned char*>(key.data()), int(key.size()),
             scratch.data(), int(scratch.size()));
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
    p = provider();
  }
  return p && p() == 2 ? 1 : 0;
}

int32_t PelagonHelper::GetCurrentNetType() { return 0; }

bool PelagonHelper::Compress(const Bytes& in, Bytes& out) { return runQel(in, out, compressOp); }
bool PelagonHelper::Decompress(const Bytes& in, Bytes& out) { return runQel(in, out, decompressOp); }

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
