// What the install routines and the update service share: taking a client's item into the
// daemon's hands, checking signatures of the product's files, and removing a client's item
// afterwards only when it is still the one that was taken.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/Requirement.h"
#include "platform/fs/HeldItem.h"
#include "platform/value/Value.h"

inline constexpr std::string_view kAGInstallErrorDomain = "AGInstall";
// The signing identifier of the engine's files.
inline constexpr const char* kAGSorvIdentifier = "com.veltrano.Aegiron.sorv";
enum : int64_t {
  kAGInstallErrorNotABundle = 1,
  kAGInstallErrorNotSigned = 2,
  kAGInstallErrorUnsafeItem = 3,
};

// Where an item lives on disk (device and inode), to recognise it later.
using AGItemIdentity = platform::fs::ItemIdentity;
// The identity of the item at path itself (a link is not followed).
inline std::optional<AGItemIdentity> AGIdentityOf(const std::string& path) { return platform::fs::identityAt(path); }

// The checks below for many files at once: the maker's name and the anchors are read once, and
// each identifier's requirement parsed once.
class AGMakerSignatureChecker {
 public:
  AGMakerSignatureChecker();
  platform::Status check(int fd, const std::string& signaturePath, const std::string& identifier,
                         const std::string& displayPath);
  platform::Status checkAt(const std::string& path, const std::string& identifier);

 private:
  std::string maker_;
  std::shared_ptr<const platform::codesign::LoadedAnchors> anchors_;
  std::map<std::string, platform::codesign::Requirement> requirements_;
};

// Checks the signature beside the file open as fd (signaturePath) against the maker's
// requirement with identifier. displayPath names the file in the error.
platform::Status AGCheckMakerSignature(int fd, const std::string& signaturePath, const std::string& identifier,
                                       const std::string& displayPath);
// The same for the file at path (opened without following a link) and path + ".agsig".
platform::Status AGCheckMakerSignatureAt(const std::string& path, const std::string& identifier);

// Removes the client's item at path when it is still identity and every folder above it is a real
// folder (no symbolic link on the way): what the client named, not what it put there meanwhile.
// Returns whether it was removed.
bool AGRemoveClientItem(const std::string& path, const AGItemIdentity& identity);
