// The application's helpers on the channel centre.
#pragma once

namespace ZULPelagonCenterAGHelper {

// The release switch: true unless the settings file turned it off (ZULPelagonInitialize). It
// selects the release endpoints; the application shell reads it too.
bool ag_isReleaseEnv();
void setReleaseEnv(bool release);

}  // namespace ZULPelagonCenterAGHelper

class ZULPelagonCenter;

namespace ZULPelagonCenterAGHelper {

// Empties both endpoints of the centre's configuration and resets the centre's data (session,
// token, GUID, VID, host list; a new registration follows). Nothing in the system calls it.
void ag_resetData(ZULPelagonCenter& center);

}  // namespace ZULPelagonCenterAGHelper
