// The anti-replay data of a channel: every request body carries the time in milliseconds, a fresh
// 16-character nonce and the last token the server sent.
#pragma once

#include <mutex>
#include <optional>
#include <string>

class ZULCSPelagonSkin;
class ZULSCPelagonSkin;

class ZULPelagonAntiReplayCenter {
 public:
  std::optional<std::string> token() const;

  // Timestamp (wall clock in ms, truncated), a new nonce and the stored token ("" when none).
  // False when no nonce could be drawn.
  bool applyAntiReplayInfoToCSPelagonSkin(ZULCSPelagonSkin& skin);
  // Adopts the response's token when it is not empty and differs from the stored one.
  void updateAntiReplayInfoFromSCPelagonSkin(const ZULSCPelagonSkin& skin);
  void clearToken();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};
