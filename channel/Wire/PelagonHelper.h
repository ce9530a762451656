// Packet helpers of the channel: the network kind written into every request, zlib (stream
// format) compression of bodies, and the per-item XXTEA path (offered, not used by the envelopes).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channel/Wire/MZULPelagon.h"
#include "channel/Wire/ZUL_MCommon.h"

namespace ZULPelagon {

class PelagonHelper {
 public:
  using Bytes = std::vector<uint8_t>;

  // The current network type (2 = Wi-Fi, or any working link here) comes from the network monitor
  // the application installs; until one is installed the type is 0 (none).
  static void SetNetworkTypeProvider(std::function<int()> provider);
  // 1 when the current network type is 2, else 0.
  static int32_t GetCurrentApnType();
  // Always 0.
  static int32_t GetCurrentNetType();

  // zlib stream format; on success out is replaced and true returned, on failure out is untouched.
  // Decompressing gives at most maxLength bytes (64 MiB by default): a longer stream fails.
  static bool Compress(const Bytes& in, Bytes& out);
  static bool Decompress(const Bytes& in, Bytes& out);
  static bool Decompress(const Bytes& in, Bytes& out, int maxLength);

  // XXTEA under the key text; true when the cipher gives a length (out becomes that many bytes).
  static bool Encrypt(const Bytes& in, Bytes& out, const std::string& key);
  static bool Decrypt(const Bytes& in, Bytes& out, const std::string& key);

  // The encoded body, or nothing when encoding failed.
  static std::optional<Bytes> ClientPelagonToData(const MZULPelagon::CSPelagon& body);
  static std::optional<MZULPelagon::SCPelagon> DataToServerPelagon(const Bytes& data);

  // Compresses the item's body, encrypts it under the key (not for command 152) and appends the
  // item. 0, -1 compression failed, -3 no or empty key (command other than 152), -4 encryption failed.
  static int AddClientTessikToClientPelagon(MZULPelagon::CSPelagon& body, const MZULPelagon::CSTessik& item,
                                            const std::string* key);
  // The first item with that command that unpacks; -7 when there is none, else the last unpack result.
  static int GetServerTessikFromServerPelagon(MZULPelagon::SCTessik& item, const MZULPelagon::SCPelagon& body,
                                              ZUL_MCommon::ECmd cmd, const std::string* key);
  // Decrypts (not for command 10152) and inflates the item's body in place. 0 (also for an empty
  // body), -5 no key, -6 decryption failed, -2 inflating failed.
  static int UnpackServerTessik(MZULPelagon::SCTessik& item, const std::string* key);
};

}  // namespace ZULPelagon
