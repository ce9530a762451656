/*
 * Decides whether a file carries the maker's signature, and removes a client's item once it has
 * been taken. Both signature helpers build a short-lived checker, and its path-based check opens
 * the file and passes the descriptor to the descriptor-based one. Failures come back as errors of
 * the install domain, while removal only logs and returns false.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/Requirement.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/HeldItem.h"
#include "platform/log/Log.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"

using platform::Error;
using platform::Status;

namespace {

Error installError(int64_t code, const std::string& text) {
  return Error::withDescription(std::string(kAGInstallErrorDomain), code, text);
}

}  // namespace

AGMakerSignatureChecker::AGMakerSignatureChecker() : maker_(AGCertificateNameSetting()) {}

// Checks the signature first, then tests the resulting info against the requirement for
// identifier, so a valid signature under another identifier still fails. Calls fill anchors_ and
// requirements_ without a lock, so one checker must not be used by two threads at once.
Status AGMakerSignatureChecker::check(int fd, const std::string& signaturePath, const std::string& identifier,
                                      const std::string& displayPath) {
  const auto trust = platform::codesign::TrustStore::system();
  if (!anchors_) anchors_ = platform::codesign::LoadedAnchors::load(trust);
  platform::codesign::CheckOptions options;
  options.anchors = anchors_.get();
  auto info = platform::codesign::checkProgram(fd, signaturePath, trust, options);
  if (!info) {
    return installError(kAGInstallErrorNotSigned, displayPath + ": " + info.error().localizedDescription());
  }
  // The identifier alone suffices as key because maker_ is set only at construction. A requirement
  // that fails to parse is not stored, so the next call parses it again.
  auto known = requirements_.find(identifier);
  if (known == requirements_.end()) {
    auto parsed = platform::codesign::Requirement::parse(AGMakerRequirementOf(maker_, identifier));
    if (!parsed) return installError(kAGInstallErrorNotSigned, parsed.error().localizedDescription());
    known = requirements_.emplace(identifier, std::move(*parsed)).first;
  }
  if (!known->second.isSatisfiedBy(*info)) {
    return installError(kAGInstallErrorNotSigned,
                        displayPath + " is not signed by the maker as " + identifier + " (signed as " +
                            info->identifier + ")");
  }
  return {};
}

Status AGMakerSignatureChecker::checkAt(const std::string& path, const std::string& identifier) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses.
  // O_NOFOLLOW covers only the last component; links in parent folders are still followed.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return installError(kAGInstallErrorNotSigned, path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return installError(kAGInstallErrorNotSigned, path + " is not a file");
  }
  return check(fd.get(), path + platform::codesign::kSignatureSuffix, identifier, path);
}

// Each call loads the anchors anew; for several files, keep one AGMakerSignatureChecker.
Status AGCheckMakerSignature(int fd, const std::string& signaturePath, const std::string& identifier,
                             const std::string& displayPath) {
  return AGMakerSignatureChecker().check(fd, signaturePath, identifier, displayPath);
}

Status AGCheckMakerSignatureAt(const std::string& path, const std::string& identifier) {
  return AGMakerSignatureChecker().checkAt(path, identifier);
}

bool AGRemoveClientItem(const std::string& path, const AGItemIdentity& identity) {
  // The parent as it is now, reached without a link on the way.
  auto held = platform::fs::openParentNoFollow(path);
  if (!held) {
    AG_LOG("%@ is not removed: its folder cannot be reached without following a link", path);
    return false;
  }
  // The name is looked up in the held folder, not by path again, so swapping a parent folder
  // meanwhile cannot redirect the comparison.
  if (platform::fs::identityIn(held->folder.get(), held->name) != identity) {
    AG_LOG("%@ is not removed: it is no longer the item that was taken", path);
    return false;
  }
  // Removal goes through the same held folder as the comparison.
  std::string pinned = platform::fs::pathInHeldFolder(held->folder.get(), held->name);
  auto removed = platform::fs::removeItem(pinned);
  if (!removed) AG_LOG("removing %@ failed: %@", path, removed.error());
  return removed.ok();
}
