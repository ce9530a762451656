// The main page's images, drawn by code and added to the named assets (AGAssets):
//   "bg_parental_control_mode"                          the page's background
//   "img_pcm_family"                                    the family illustration
//   "icon_pcm_letter", "icon_pcm_exit"                  the letter icon, the exit arrow
//   "bg_time_usaged_normal", "bg_time_usaged_overtime"  the time-usage card's backgrounds
//   "icon_time_usaged_normal", "icon_time_usaged_overtime"
//   "bg_url_filter", "icon_url_filter", "bg_rest_remind", "icon_rest_remind"
//   "img_qrcode_family_control"                         the management mini program's code
// The page's views call AGPCMRegisterMainImages before they ask for one (only the first call adds them).
//
// Thread-safety: GUI thread only.
#pragma once

void AGPCMRegisterMainImages();
