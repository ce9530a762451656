/*
 * Supplies the factories from which a centre makes its certifiers, host list manager and push
 * manager, and as a side effect installs the process-wide network type provider that envelopes
 * consult.
 */
#include "channel/Standard/ZULPelagonStandardComponents.h"

#include "channel/Identity/ZULPelagonGUIDCertifier.h"
#include "channel/Identity/ZULPelagonVIDCertifier.h"
#include "channel/Push/ZULPelagonPushManager.h"
#include "channel/Transport/ZULPelagonHostListManager.h"
#include "channel/Wire/PelagonHelper.h"
#include "components/DornComponents/Network/DornNetworkInfo.h"

ZULPelagonCenterComponents ZULPelagonStandardComponents() {
  // The type the network information last saw (it follows every change), not a fresh reading of the
  // network for every envelope.
  ZULPelagon::PelagonHelper::SetNetworkTypeProvider([] { return DornNetworkInfo::sharedInfo().cachedNetworkType(); });
  ZULPelagonCenterComponents c;
  // Nothing is constructed here: each factory runs when it is called with a centre. The lambdas
  // capture nothing, so the returned set is not tied to a particular centre.
  c.GUIDCertifier = [](ZULPelagonCenter& center) { return ZULPelagonGUIDCertifier::initWithPelagonCenter(center); };
  c.VIDCertifier = [](ZULPelagonCenter& center) { return ZULPelagonVIDCertifier::initWithPelagonCenter(center); };
  c.hostListManager = [](ZULPelagonCenter& center) { return ZULPelagonHostListManager::initWithPelagonCenter(center); };
  c.pushManager = [](ZULPelagonCenter& center) { return ZULPelagonPushManager::initWithPelagonCenter(center); };
  return c;
}
