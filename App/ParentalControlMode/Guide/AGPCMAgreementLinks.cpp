/*
 * Starts from the default links and replaces each one for which the device state's PCM dictionary
 * holds a non-empty string. A missing dictionary, or a missing or empty entry, leaves the defaults
 * in place.
 */
#include "App/ParentalControlMode/Guide/AGPCMAgreementLinks.h"

#include "frameworks/AGCommon/Client/AGSharedState.h"

AGPCMAgreementLinks AGPCMAgreementLinks::current() {
  AGPCMAgreementLinks links;
  platform::Dictionary state = agstate::read(agstate::deviceStatePath());
  const platform::Dictionary* pcm = state["PCM"].asDictionary();
  if (!pcm) return links;
  auto take = [&](const char* key, std::string& into) {
    const std::string* value = (*pcm)[key].asString();
    if (value && !value->empty()) into = *value;
  };
  take("usageAgreementURL", links.usageAgreement);
  take("privacyGuideURL", links.privacyGuide);
  take("childrenPrivacyURL", links.childrenPrivacy);
  return links;
}
