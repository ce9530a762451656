// The machine as the SDK reports it: system versions, model, memory and disk, architecture, boot
// time, a loaded-image marker, the hardware fingerprint, the SDK's device identifier and the
// identity id that the report service hands out.
//
// Where each fact comes from on this platform:
//   systemVersionCode   the kernel release (uname -r), e.g. "6.1.0-18-amd64"
//   systemVersion       "%d.%d.%d" from /etc/debian_version (12.5 gives 12.5.0); the kernel
//                       release's numbers when that file holds no version number
//   hardwareModel       the DMI product name, with ",<product version>" when there is one; "" when
//                       the machine has no DMI attributes
//   cpuArch             uname -m
//   freeMemeory         MemFree of /proc/meminfo in bytes; "" when unreadable
//   totalMemeory        physical pages times the page size
//   freeDiskSpace       bytes available on the file system of the user's Documents folder; "0"
//   totalDiskSpace      size of the file system of the user's home folder; "0" when unreadable
//   systemBootTime      btime of /proc/stat
//   countryCode,        the process locale (LC_ALL, else LANG): "zh_CN.UTF-8" is the identifier
//   localeIdentifier    "zh_CN" with the country "CN"
//   languageList        LANGUAGE's entries, else the locale's language, as "zh-CN"; "en" when none
//   timeZoneName        TZ, else /etc/timezone, else the zone /etc/localtime links to; "UTC"
//   isJailbroken        a loaded image's path contains "MobileSubstrate"
//   getProcessMemoryInfo  /proc/self/statm and stat, getrusage (copy-on-write faults: 0)
//
// currentDevice() is the installed device (install()), else one over the running machine and the
// shared store. The cached properties (systemVersionCode, hardwareModel, cpuArch, the identifiers)
// are computed once, also when several threads ask at once; every other fact is read anew.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crashreport/env/FNCSystemFacts.h"
#include "platform/value/Value.h"

namespace fennic {

class FNCDataManager;

inline constexpr std::string_view FNCPersistentDeviceId = "com.veltrano.fennic.deviceid";
inline constexpr std::string_view FNCPersistentOSKEL = "com.veltrano.fennic.oskel";
inline constexpr std::string_view FNCTemporaryValueFirstInstallation = "com.veltrano.fennic.firstInstallation";

class FNCDevice {
 public:
  static FNCDevice& currentDevice();
  static void install(std::shared_ptr<FNCDevice> device);

  // store null: the shared store.
  explicit FNCDevice(std::shared_ptr<FNCSystemFacts> facts = FNCSystemFacts::system(), FNCDataManager* store = nullptr);

  // The SDK's device id: the one set, else the stored one, else a new upper-case UUID that is
  // stored persistently (with the first-installation flag in memory).
  std::string deviceIdentifier();
  void setDeviceIdentifier(std::string identifier);
  // The identity id last handed out by the report service ("" when none); the setter keeps it and
  // stores a non-empty one persistently.
  std::string oSKEL();
  void setOSKEL(std::string identity);

  std::string systemVersionCode();
  std::string hardwareModel();
  std::string cpuArch();
  // 0 not yet determined, 1 the marker was found, 2 it was not.
  unsigned jailbrokenStatus() const;
  bool developmentDevice() const;
  void setDevelopmentDevice(bool development);

  // "<systemVersion> (<systemVersionCode>)"
  std::string fullSystemVersion();
  std::string systemVersion() const;
  std::string freeMemeory() const;
  std::string totalMemeory() const;
  std::string freeDiskSpace() const;
  std::string totalDiskSpace() const;
  bool isJailBreak() { return isJailbroken(); }
  bool isJailbroken();
  std::string countryCode() const;
  std::string localeIdentifier() const;
  std::string languageList() const;
  std::string timeZoneName() const;
  std::optional<platform::Date> systemBootTime() const;
  // "v1_" and the upper-case SHA-1 of ten facts joined with ",": 43 characters.
  std::string hardwareFingerPrint();
  // idfv when not empty, else a new upper-case UUID.
  std::string generateDeviceID() const;
  // Always "" on this platform.
  std::string idfv() const { return std::string(); }
  // The process memory text (resident and virtual bytes, faults, page-ins, copy-on-write faults,
  // user and system seconds); nothing when the process facts cannot be read.
  std::optional<std::string> getProcessMemoryInfo() const;

  // Facts nothing in the SDK reports.
  std::string deviceName() const;
  std::string systemName() const { return "Linux"; }
  std::optional<double> systemUpTime() const;
  long cpuCount() const;

 private:
  FNCDataManager& store() const;
  std::string localeName() const;

  const std::shared_ptr<FNCSystemFacts> facts_;
  FNCDataManager* const store_;
  mutable std::mutex mutex_;
  std::optional<std::string> deviceIdentifier_, oSKEL_, systemVersionCode_, hardwareModel_, cpuArch_;
  unsigned jailbrokenStatus_ = 0;
  bool developmentDevice_ = false;
};

}  // namespace fennic
