/*
 * Stamps outgoing requests with time, nonce and token, and takes replacement tokens from
 * responses. The token is the only shared state and is guarded by the mutex.
 */
#include "channel/Envelope/ZULPelagonAntiReplayCenter.h"

#include <cmath>

#include "channel/Envelope/ZULCSPelagonSkin.h"
#include "channel/Envelope/ZULPelagonKeyGenerator.h"
#include "channel/Envelope/ZULSCPelagonSkin.h"
#include "platform/clock/Clock.h"

namespace {
constexpr size_t kNonceLength = 16;
}

std::optional<std::string> ZULPelagonAntiReplayCenter::token() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

bool ZULPelagonAntiReplayCenter::applyAntiReplayInfoToCSPelagonSkin(ZULCSPelagonSkin& skin) {
  double seconds = std::chrono::duration<double>(platform::clock::wallNow().time_since_epoch()).count();
  skin.setTimestamp(int64_t(std::trunc(seconds * 1000)));
  auto nonce = ZULPelagonKeyGenerator::generateNonceWithLength(kNonceLength);
  const bool made = nonce.has_value();
  skin.setNonce(std::move(nonce));
  // token() locks the mutex itself, and the mutex is not recursive, so this method must not hold
  // it here.
  skin.setToken(token().value_or(""));
  return made;
}

void ZULPelagonAntiReplayCenter::updateAntiReplayInfoFromSCPelagonSkin(const ZULSCPelagonSkin& skin) {
  const std::string& updated = skin.updatedToken();
  std::lock_guard<std::mutex> lock(mutex_);
  // With no token stored, any non-empty one compares as different and is adopted.
  if (!updated.empty() && updated != token_) token_ = updated;
}

void ZULPelagonAntiReplayCenter::clearToken() {
  std::lock_guard<std::mutex> lock(mutex_);
  token_.reset();
}
