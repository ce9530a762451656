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
