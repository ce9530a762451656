// The application bundle and its executable image, as the SDK reports them.
//
// The main bundle is the bundle that holds this process's executable (".../X.app/Contents/MacOS/x",
// platform/workspace); outside a bundle its information dictionary is empty. The executable image
// is the main program of the loader's list: its base address (the address of its ELF header), its
// architecture and its UUID, which is the image's build-id (the GNU build-id note) in upper-case
// hexadecimal, every byte of it (40 digits for the usual 20-byte build-id); the empty text when the
// image has none.
//
// currentBundle() is the installed bundle (install(), the composition root and tests), else the
// main bundle made on first use. Cached texts are computed once, also when several threads ask at
// the same time.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace fennic {

class FNCDataManager;

inline constexpr std::string_view FNCPersistentAppVersion = "com.veltrano.fennic.appversion";
inline constexpr std::string_view FNCCIUUIDKey = "com.veltrano.trelm.uuid";

struct FNCExecutableImage {
  std::string uuid;         // upper-case hexadecimal build-id, "" without one
  std::string arch;         // "x86_64", ...
  std::string baseAddress;  // "%#018llx" (64-bit image) or "%#010llx"
};

// The main program's image in the loader's list; nothing when there is none.
std::optional<FNCExecutableImage> FNCMainExecutableImage();
// The architecture name of an ELF machine number: "x86_64", "i386", "arm64", "arm-unknown",
// "powerpc", else "unknown".
std::string FNCArchitectureName(uint16_t elfMachine);

class FNCBundle {
 public:
  static FNCBundle& currentBundle();
  // Makes bundle the current one (null: the main bundle again, made on next use).
  static void install(std::shared_ptr<FNCBundle> bundle);
  // The bundle of this process (see above).
  static std::shared_ptr<FNCBundle> mainBundle();

  // store null: the shared store.
  FNCBundle(std::string bundlePath, platform::Dictionary info, std::optional<FNCExecutableImage> executable,
            std::string processName, FNCDataManager* store = nullptr);

  const std::string& bundlePath() const { return bundlePath_; }
  // A value of the information dictionary (null when absent).
  platform::Value objectValueFromInfoPlist(std::string_view key) const;
  std::string bundleIdentifier();   // "CFBundleIdentifier"
  std::string bundleVer();          // "CFBundleShortVersionString"
  std::string bundleBuild();        // "CFBundleVersion"
  std::string bundleName() const;        // "CFBundleName"
  std::string bundleExecutable() const;  // "CFBundleExecutable"
  std::string applicatiionName();   // "CFBundleDisplayName", or ""
  std::string ciUUID();             // "com.veltrano.trelm.uuid", or ""
  std::string processName() const { return processName_; }

  // Set at creation; unset (empty) when the executable image was not found.
  std::string executableUUID() const;
  std::string executableArch() const;
  std::string executableBaseAddress() const;

  std::string customizedVersion() const;
  void setCustomizedVersion(std::string version);
  // The configured channel, or "".
  std::string customizedChannel() const;
  void setCustomizedChannel(std::string channel);

  // The custom version when set; otherwise the version and build joined with "." (either alone
  // when the other is empty).
  std::string fullBundleVersion();
  // Compares the version stored under "com.veltrano.fennic.appversion" with the custom or full
  // version; when they differ (nothing stored included) stores the new one and answers YES. Only the
  // first caller after a change sees YES.
  bool isVersionChanged();

 private:
  std::string cachedText(std::optional<std::string>& slot, std::string_view key);

  const std::string bundlePath_;
  const platform::Dictionary info_;
  const std::optional<FNCExecutableImage> executable_;
  const std::string processName_;
  FNCDataManager* const store_;
  mutable std::mutex mutex_;
  std::optional<std::string> identifier_, version_, build_, displayName_, ciUUID_;
  std::string customizedVersion_, customizedChannel_;
};

}  // namespace fennic
