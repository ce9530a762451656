#include "channel/Standard/ZULPelagonStandardComponents.h"

#include "channel/Identity/ZULPelagonGUIDCertifier.h"
#include "channel/Push/ZULPelagonPushManager.h"
#include "channel/Transport/ZULPelagonHostListManager.h"
#include "channel/Wire/PelagonHelper.h"
#include "components/DornComponents/Network/DornNetworkInfo.h"

ZULPelagonCenterComponents ZULPelagonStandardComponents() {
  ZULPelagon::PelagonHelper::SetNetworkTypeProvider([] { return DornNetworkInfo::sharedInfo().currentNetworkType(); });
  ZULPelagonCenterComponents c;
  c.GUIDCertifier = [](ZULPelagonCenter& center) { return ZULPelagonGUIDCertifier::initWithPelagonCenter(center); };
  c.hostListManager = [](ZULPelagonCenter& center) { return ZULPelagonHostListManager::initWithPelagonCenter(center); };
  c.pushManager = [](ZULPelagonCenter& center) { return ZULPelagonPushManager::initWithPelagonCenter(center); };
  return c;
}
