// The session of a channel: the random session key, the session id the server granted and its
// expiry. Requests carry a key block (the key under the server's SM2 key, and the product key)
// until a session is granted for the current key; then they carry the session id. A local or
// remote expiry for the current key, or a reset, starts over with a new key.
//
// The centre uses it from the main queue; every property may be read from any thread, under a plain
// lock that is never held while anything outside this class is called.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/Wire/ZUL_MSecret.h"

class ZULCSPelagonSkin;
class ZULSCPelagonSkin;
class ZULPelagonCenterConfiguration;

class ZULPelagonCryptCenter {
 public:
  using Bytes = std::vector<uint8_t>;

  // Creates the first key. The configuration (the SM2 public key, the product key) must outlive it.
  explicit ZULPelagonCryptCenter(const ZULPelagonCenterConfiguration& configuration);

  Bytes encodeKey() const;
  std::optional<std::string> sessionID() const;
  // Seconds since 1970; 0: no expiry known.
  double sessionExpiredTimestamp() const;

  // A new 16-character key as UTF-8 bytes (empty when the generator fails).
  static Bytes generateRandomEncodeKey();
  // The key block for the current key: {0, SM2 ciphertext of the key (112 bytes), product key,
  // 1}; nothing without an SM2 public key or when encryption fails.
  std::optional<ZUL_MSecret::CSSecret> createCSSecret() const;

  void renewSessionIfNeeded();
  // Puts the current key and session id on the envelope, and a key block when there is no
  // session id. False when the envelope has neither session id nor key block: it must not go out
  // (the task fails with kZULPelagonTaskErrorNoKeyBlock).
  bool applyCryptInfoToCSPelagonSkin(ZULCSPelagonSkin& skin);
  // After each parsed response: return code 2 expires the session of the response's key (and
  // sets *expired); otherwise a session grant for that key is taken.
  void updateCryptInfoFromSCPelagonSkin(const ZULSCPelagonSkin& skin, bool* expired);
  // Ignored for an empty session id or a key that is not the current one.
  void updateSessionWithEncodeKey(const Bytes& key, const std::string& sessionID, double validTimeInterval);
  void sessionDidExpireLocallyWithEncodeKey(const Bytes& key);
  void sessionDidExpireRemotelyWithEncodeKey(const Bytes& key);
  // A new key, no session id, no expiry.
  void clearSession();

 private:
  // With mutex_ held.
  void renewSessionIfNeededLocked();
  void clearSessionLocked();
  // Held or not: touches only the configuration.
  std::optional<ZUL_MSecret::CSSecret> createCSSecretForKey(const Bytes& key) const;
  void expireIfCurrent(const Bytes& key);

  const ZULPelagonCenterConfiguration& configuration_;
  mutable std::mutex mutex_;
  Bytes encodeKey_;
  std::optional<std::string> sessionID_;
  double sessionExpiredTimestamp_ = 0;
};
