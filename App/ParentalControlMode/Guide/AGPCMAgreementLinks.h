// The addresses of the three documents the introduction page asks the user to agree to: the usage
// agreement, the privacy protection guide and the children's privacy statement.
//
// They are settings: the device state file's "PCM" dictionary (AGSharedState.h) may give
// "usageAgreementURL", "privacyGuideURL" and "childrenPrivacyURL"; a key that is missing or empty
// leaves the built-in address of the maker's site.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

struct AGPCMAgreementLinks {
  static constexpr const char* kDefaultUsageAgreement = "https://www.veltrano.com/legal/pcm/agreement.html";
  static constexpr const char* kDefaultPrivacyGuide = "https://www.veltrano.com/legal/pcm/privacy.html";
  static constexpr const char* kDefaultChildrenPrivacy = "https://www.veltrano.com/legal/pcm/children-privacy.html";

  std::string usageAgreement = kDefaultUsageAgreement;
  std::string privacyGuide = kDefaultPrivacyGuide;
  std::string childrenPrivacy = kDefaultChildrenPrivacy;

  // The addresses as the settings give them now.
  static AGPCMAgreementLinks current();
};
