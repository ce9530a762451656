// The application's helpers on the channel centre.
#pragma once

namespace ZULPelagonCenterAGHelper {

// The release switch: true unless the settings file turned it off (ZULPelagonInitialize). It
// selects the release endpoints; the application shell reads it too.
bool ag_isReleaseEnv();
void setReleaseEnv(bool release);

}  // namespace ZULPelagonCenterAGHelper
