// What a verified code signature tells about a program, and the status codes of the checks.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace platform::codesign {

inline constexpr const char* kCodeSignErrorDomain = "NSOSStatusErrorDomain";

// Status codes of signature and requirement checks (0 is success).
enum : int {
  errSecSuccess = 0,
  errSecCSUnimplemented = -1,         // the validation service is unavailable
  errSecCSReqFailed = -67050,         // the requirement is not satisfied
  errSecCSReqInvalid = -67052,        // the requirement text is not valid
  errSecCSSignatureFailed = -67061,   // the signature does not match the code
  errSecCSUnsigned = -67062,          // the code carries no signature
  errSecCSNoSuchCode = -67065,        // the process or file is gone
  errSecCSBadObjectFormat = -67057,   // the signature file is malformed
  errSecCSGuestInvalid = -67063,      // the process may run other code than its file: traced, or
                                      // started with loader variables
  errSecCSTooBig = -67064,            // the executable is larger than a check reads
  errSecCSTimedOut = -67066,          // the check ran out of its time budget
};

struct CertificateInfo {
  // Subject fields by short name ("CN", "OU", "O", "C", "UID", ...); first value of each.
  std::vector<std::pair<std::string, std::string>> subject;
  // Dotted OIDs of the certificate's extensions.
  std::set<std::string> extensionOids;

  std::string subjectField(const std::string& name) const {
    for (auto& [k, v] : subject)
      if (k == name) return v;
    return {};
  }
  bool hasSubjectField(const std::string& name) const {
    for (auto& kv : subject)
      if (kv.first == name) return true;
    return false;
  }
};

enum class AnchorKind {
  None,     // the chain does not end at an anchor this system trusts
  Trusted,  // it ends at a trusted anchor that is not the platform vendor's
  Vendor,   // it ends at the platform vendor's anchor
};

struct SigningInfo {
  std::string identifier;
  // Leaf first; when the chain verified, the anchor is last.
  std::vector<CertificateInfo> chain;
  AnchorKind anchor = AnchorKind::None;
};

}  // namespace platform::codesign
