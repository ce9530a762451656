/*
 * Keeps one process-wide release flag in an atomic, so any thread may read or set it, and clears a
 * centre by emptying both endpoints before its _reset runs.
 */
#include "Tools/AGPelagon/ZULPelagonCenterAGHelper.h"

#include <atomic>

namespace ZULPelagonCenterAGHelper {

namespace {
std::atomic<bool>& releaseEnv() {
  static std::atomic<bool> v{true};
  return v;
}
}  // namespace

bool ag_isReleaseEnv() { return releaseEnv().load(); }
void setReleaseEnv(bool release) { releaseEnv().store(release); }

}  // namespace ZULPelagonCenterAGHelper

#include "channel/Core/ZULPelagonCenter.h"
#include "platform/log/Log.h"

void ZULPelagonCenterAGHelper::ag_resetData(ZULPelagonCenter& center) {
  center.configuration().setHTTPURL(std::string());
  center.configuration().setHTTPURL_IPv4(std::string());
  center._reset();
  AG_LOG("Done");
}
