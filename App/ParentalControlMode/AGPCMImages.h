// The parental-control mode's images in the application's bundle, drawn by code and added to the
// named assets (AGAssets) under the names the pages use:
//   "bg_main"                      the pages' background
//   "icon_pcm_guide"               the introduction's picture
//   "icon_pcm_guide_usage", "icon_pcm_guide_software", "icon_pcm_guide_device"   the three tiles
//   "icon_small_logo"              the product's small logo
//   "icon_check_white"             a white check mark (a done step)
//   "icon_pcm_permission_success"  the guide's success picture
//   "icon_pcm_guide_lock", "icon_pcm_guide_safety", "icon_pcm_guide_network_filter",
//   "icon_pcm_guide_automantic"    the permission steps' pictures
// Every view of the mode calls AGPCMRegisterImages before it asks for one (only the first call
// adds them).
//
// Thread-safety: GUI thread only.
#pragma once

void AGPCMRegisterImages();
