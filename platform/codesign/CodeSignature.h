// Detached code signatures.
//
// A program at P is signed by a CMS SignedData file beside it, P + kSignatureSuffix. The signed
// content is a small code directory:
//
//     aegiron-code-directory 1
//     identifier <signing identifier>
//     sha256 <64 hex digits of the program's bytes>
//
// signed with the developer's key, carrying the leaf certificate and its intermediates. A program
// is valid when the CMS signature verifies, the code directory parses and the digest of the bytes
// actually checked equals the recorded one. Which anchor the chain ends at is judged against a
// TrustStore: the platform vendor's anchors (also trusted) and the other trusted anchors, as PEM
// files in two folders under the root directory.
#pragma once

#include <string>
#include <vector>

#include "platform/codesign/SigningInfo.h"
#include "platform/value/Value.h"

namespace platform::codesign {

inline constexpr const char* kSignatureSuffix = ".agsig";

class TrustStore {
 public:
  // "<R>/etc/aegiron/anchors/vendor" and "<R>/etc/aegiron/anchors/trusted".
  static TrustStore system();
  TrustStore(std::string vendorDir, std::string trustedDir)
      : vendorDir_(std::move(vendorDir)), trustedDir_(std::move(trustedDir)) {}
  const std::string& vendorDir() const { return vendorDir_; }
  const std::string& trustedDir() const { return trustedDir_; }

 private:
  std::string vendorDir_, trustedDir_;
};

struct SigningIdentity {
  std::string certificatePem;  // path of the leaf certificate
  std::string keyPem;          // path of its private key
  std::string chainPem;        // path of its intermediates (may be empty)
};

// Signs the program at programPath with identifier, writing programPath + kSignatureSuffix
// atomically.
Status signProgram(const std::string& programPath, const std::string& identifier, const SigningIdentity& identity);

// Checks the signature of the program whose bytes are read from programFd (an open descriptor of
// the file actually run, read from offset 0) against the signature file signaturePath. Errors carry
// the status codes of SigningInfo.h: errSecCSUnsigned (no signature file), errSecCSBadObjectFormat,
// errSecCSSignatureFailed.
Result<SigningInfo> checkProgram(int programFd, const std::string& signaturePath, const TrustStore& trust);

// The same for a program named by path (signature beside it).
Result<SigningInfo> checkProgramAtPath(const std::string& programPath, const TrustStore& trust);

}  // namespace platform::codesign
