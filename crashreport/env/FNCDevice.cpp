/*
 * Describes the machine and the process for reports by turning raw system texts, taken through
 * facts_, into short strings. Identity values are looked up in memory first and then in the data
 * manager, and a device identifier found in neither is generated and persisted. Values that stay
 * fixed for the process are cached under mutex_, while memory, disk, locale and time figures are
 * read anew on each call. hardwareFingerPrint() combines many of these answers into one digest, so
 * a change in their format changes the fingerprint too.
 */
#include "crashreport/env/FNCDevice.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/clock/Clock.h"

namespace fennic {

namespace {

std::mutex gCurrentDeviceMutex;
std::shared_ptr<FNCDevice> gCurrentDevice;

// The casts to unsigned char are needed because isspace() is undefined for negative char values.
// System files usually end in a newline, which this removes.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Up to three leading decimal numbers separated by '.' ("12.5" -> 12 5 0); nothing without one.
std::optional<std::array<long, 3>> versionNumbers(std::string_view text) {
  // Parts that are not given stay 0. "6.1.0-18-amd64" gives 6 1 0, since reading stops after the
  // third number, and "bookworm/sid" gives nothing.
  std::array<long, 3> v{0, 0, 0};
  size_t at = 0;
  int count = 0;
  while (count < 3 && at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    long n = 0;
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
    // A number too large for long ends the parse but keeps the numbers read before it.
    if (ec != std::errc()) break;
    v[size_t(count++)] = n;
    at = size_t(p - text.data());
    if (at < text.size() && text[at] == '.') ++at;
    else break;
  }
  if (count == 0) return std::nullopt;
  return v;
}

// The value of "<field>:" in a /proc text such as meminfo ("MemFree:  123 kB" -> 123).
std::optional<uint64_t> procField(std::string_view text, std::string_view field) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The field must stand at the start of a line and is matched as given, so the caller includes
    // its separator, as in "MemFree:" or "btime ".
    if (line.starts_with(field)) {
      line.remove_prefix(field.size());
      while (!line.empty() && !std::isdigit(static_cast<unsigned char>(line[0]))) line.remove_prefix(1);
      uint64_t v = 0;
      if (std::from_chars(line.data(), line.data() + line.size(), v).ec == std::errc()) return v;
      // The first matching line decides: if it holds no usable number, later lines are not tried.
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// "zh_CN.UTF-8@euro" -> "zh_CN".
std::string withoutCodeset(std::string_view locale) {
  // find() gives npos for a missing mark, so the smaller position is the first mark present, and
  // with neither the whole text is kept.
  return std::string(locale.substr(0, std::min(locale.find('.'), locale.find('@'))));
}

bool isPosixLocale(std::string_view name) { return name.empty() || name == "C" || name == "POSIX"; }

}  // namespace

FNCDevice& FNCDevice::currentDevice() {
  std::lock_guard g(gCurrentDeviceMutex);
  if (!gCurrentDevice) gCurrentDevice = std::make_shared<FNCDevice>();
  return *gCurrentDevice;
}

// Replaces the shared device. A reference from currentDevice() does not keep the old one alive,
// and installing null makes the next currentDevice() call create a default device.
void FNCDevice::install(std::shared_ptr<FNCDevice> device) {
  std::lock_guard g(gCurrentDeviceMutex);
  gCurrentDevice = std::move(device);
}

// Null facts select the real system, and a null store selects the shared manager each time store()
// is called. A given store is not owned and must outlive the device.
FNCDevice::FNCDevice(std::shared_ptr<FNCSystemFacts> facts, FNCDataManager* store)
    : facts_(facts ? std::move(facts) : FNCSystemFacts::system()), store_(store) {}

FNCDataManager& FNCDevice::store() const { return store_ ? *store_ : FNCDataManager::sharedManager(); }

std::string FNCDevice::deviceIdentifier() {
  // The lock is held from the lookup to the persisting, so two first callers cannot generate
  // different identifiers.
  std::lock_guard g(mutex_);
  if (deviceIdentifier_) return *deviceIdentifier_;
  platform::Value stored = store().fetchValueForKey(std::string(FNCPersistentDeviceId));
  std::string id;
  if (const std::string* s = stored.asString()) {
    id = *s;
  } else {
    id = generateDeviceID();
    store().persistValue(platform::Value(id), std::string(FNCPersistentDeviceId));
    // Set only on the path that generated an identifier, that is, when the store held no text for
    // it.
    store().saveValue(platform::Value(true), std::string(FNCTemporaryValueFirstInstallation));
  }
  deviceIdentifier_ = id;
  FNC_LOG_DEBUG("[Fennic][Debug] _deviceIdentifier = %@", id);
  return id;
}

// Replaces the identifier in memory only. Later reads return it without consulting the store, and
// nothing is generated or persisted.
void FNCDevice::setDeviceIdentifier(std::string identifier) {
  std::lock_guard g(mutex_);
  deviceIdentifier_ = std::move(identifier);
}

// A value read from the store is not cached, so the store is asked on each call until setOSKEL()
// has been called.
std::string FNCDevice::oSKEL() {
  std::lock_guard g(mutex_);
  if (oSKEL_) return *oSKEL_;
  std::string stored = store().fetchStringForKey(std::string(FNCPersistentOSKEL));
  FNC_LOG_DEBUG("[Fennic][Debug] _oSKEL = %@", stored);
  return stored;
}

void FNCDevice::setOSKEL(std::string identity) {
  std::lock_guard g(mutex_);
  oSKEL_ = identity;
  // An empty identity hides the stored one for this object, since oSKEL_ is then set, but does not
  // overwrite it in the store.
  if (!identity.empty()) store().persistValue(platform::Value(identity), std::string(FNCPersistentOSKEL));
}

std::string FNCDevice::systemVersionCode() {
  std::lock_guard g(mutex_);
  if (!systemVersionCode_) {
    auto k = facts_->kernelName();
    // A failed query is cached as "" and not repeated, unlike in hardwareModel().
    systemVersionCode_ = k ? k->release : std::string();
  }
  return *systemVersionCode_;
}

std::string FNCDevice::hardwareModel() {
  std::lock_guard g(mutex_);
  if (hardwareModel_) return *hardwareModel_;
  auto name = facts_->readSystemFile("/sys/devices/virtual/dmi/id/product_name");
  if (!name || trimmed(*name).empty()) return std::string();  // not kept: asked again next time
  std::string model = trimmed(*name);
  // The version is optional: name "ModelA" with version "1.2" gives "ModelA,1.2", and an absent or
  // blank version leaves "ModelA".
  if (auto version = facts_->readSystemFile("/sys/devices/virtual/dmi/id/product_version")) {
    if (std::string v = trimmed(*version); !v.empty()) model += "," + v;
  }
  hardwareModel_ = model;
  return model;
}

std::string FNCDevice::cpuArch() {
  std::lock_guard g(mutex_);
  if (!cpuArch_) {
    auto k = facts_->kernelName();
    cpuArch_ = k ? k->machine : std::string();
  }
  return *cpuArch_;
}

// Returns the raw state without starting a check: 0 is undecided, 1 found, 2 not found.
// isJailbroken() is what moves it away from 0.
unsigned FNCDevice::jailbrokenStatus() const {
  std::lock_guard g(mutex_);
  return jailbrokenStatus_;
}

bool FNCDevice::developmentDevice() const {
  std::lock_guard g(mutex_);
  return developmentDevice_;
}

void FNCDevice::setDevelopmentDevice(bool development) {
  std::lock_guard g(mutex_);
  developmentDevice_ = development;
}

std::string FNCDevice::fullSystemVersion() { return systemVersion() + " (" + systemVersionCode() + ")"; }

std::string FNCDevice::systemVersion() const {
  std::optional<std::array<long, 3>> v;
  // Pre-release systems may have a name without digits in this file; versionNumbers() then gives
  // nothing and the kernel release is used instead. If that fails too, the answer is "0.0.0".
  if (auto debian = facts_->readSystemFile("/etc/debian_version")) v = versionNumbers(trimmed(*debian));
  if (!v) {
    if (auto k = facts_->kernelName()) v = versionNumbers(k->release);
  }
  std::array<long, 3> n = v.value_or(std::array<long, 3>{0, 0, 0});
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]);
}

std::string FNCDevice::freeMemeory() const {
  auto meminfo = facts_->readSystemFile("/proc/meminfo");
  if (!meminfo) return std::string();
  auto kb = procField(*meminfo, "MemFree:");
  // The kernel reports kB in units of 1024 bytes, so 2048 becomes "2097152". A failure gives an
  // empty text here, whereas the disk methods answer "0".
  return kb ? std::to_string(*kb * 1024) : std::string();
}

std::string FNCDevice::totalMemeory() const { return std::to_string(facts_->physicalMemory()); }

std::string FNCDevice::freeDiskSpace() const {
  // Asks about the file system holding Documents, while totalDiskSpace() asks about the home
  // folder; the two figures differ in origin if Documents is a separate mount.
  auto sizes = facts_->fileSystemSizes(facts_->homeFolder() + "/Documents");
  return sizes ? std::to_string(sizes->freeBytes) : std::string("0");
}

std::string FNCDevice::totalDiskSpace() const {
  auto sizes = facts_->fileSystemSizes(facts_->homeFolder());
  return sizes ? std::to_string(sizes->totalBytes) : std::string("0");
}

bool FNCDevice::isJailbroken() {
  {
    std::lock_guard g(mutex_);
    if (jailbrokenStatus_ != 0) return jailbrokenStatus_ == 1;
  }
  auto images = facts_->loadedImagePaths();
  // An empty list decides nothing: the status stays 0 and the next call looks again.
  if (images.empty()) return false;
  bool found = std::any_of(images.begin(), images.end(),
                           [](const std::string& p) { return p.find("MobileSubstrate") != std::string::npos; });
  std::lock_guard g(mutex_);
  // The lock was released while the images were listed, so another thread may have settled the
  // status meanwhile. The first result stays, and both callers return it.
  if (jailbrokenStatus_ == 0) jailbrokenStatus_ = found ? 1 : 2;
  return jailbrokenStatus_ == 1;
}

// LC_ALL overrides LANG, and a variable set to the empty text counts as unset.
std::string FNCDevice::localeName() const {
  for (const char* var : {"LC_ALL", "LANG"}) {
    auto v = facts_->environment(var);
    if (v && !v->empty()) return *v;
  }
  return "C";
}

std::string FNCDevice::localeIdentifier() const { return withoutCodeset(localeName()); }

// "zh_CN.UTF-8" gives "CN". A locale without an underscore, such as "C", gives an empty text.
std::string FNCDevice::countryCode() const {
  std::string id = localeIdentifier();
  size_t underscore = id.find('_');
  return underscore == std::string::npos ? std::string() : id.substr(underscore + 1);
}

// LANGUAGE is a colon-separated list that takes precedence over the locale: "zh_CN.UTF-8:C:en"
// becomes "zh-CN,en".
std::string FNCDevice::languageList() const {
  std::vector<std::string> entries;
  if (auto list = facts_->environment("LANGUAGE"); list && !list->empty()) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      entries.push_back(withoutCodeset(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  } else {
    entries.push_back(localeIdentifier());
  }
  std::string out;
  for (std::string& e : entries) {
    // Also drops the empty entries that doubled colons produce. If nothing remains, the answer is
    // "en".
    if (isPosixLocale(e)) continue;
    std::replace(e.begin(), e.end(), '_', '-');
    if (!out.empty()) out += ",";
    out += e;
  }
  return out.empty() ? std::string("en") : out;
}

// Tries TZ, then /etc/timezone, then the target of the /etc/localtime link, and ends with "UTC". A
// TZ of ":/usr/share/zoneinfo/Europe/Berlin" loses its colon and everything up to "zoneinfo/",
// leaving "Europe/Berlin".
std::string FNCDevice::timeZoneName() const {
  auto afterZoneinfo = [](std::string_view path) -> std::optional<std::string> {
    size_t at = path.find("zoneinfo/");
    if (at == std::string_view::npos) return std::nullopt;
    // 9 is the length of "zoneinfo/".
    return std::string(path.substr(at + 9));
  };
  if (auto tz = facts_->environment("TZ"); tz && !tz->empty()) {
    std::string_view v = *tz;
    if (v.starts_with(':')) v.remove_prefix(1);
    if (auto z = afterZoneinfo(v)) return *z;
    if (!v.empty()) return std::string(v);
  }
  if (auto file = facts_->readSystemFile("/etc/timezone")) {
    std::string first = trimmed(std::string_view(*file).substr(0, file->find('\n')));
    if (!first.empty()) return first;
  }
  if (auto link = facts_->readLink("/etc/localtime")) {
    if (auto z = afterZoneinfo(*link)) return *z;
  }
  return "UTC";
}

std::optional<platform::Date> FNCDevice::systemBootTime() const {
  auto stat = facts_->readSystemFile("/proc/stat");
  if (!stat) return std::nullopt;
  // The btime line has a blank instead of a colon after its name; its number is the boot time in
  // seconds since the Unix epoch.
  auto btime = procField(*stat, "btime ");
  if (!btime) return std::nullopt;
  return platform::Date::fromUnix(double(*btime));
}

std::string FNCDevice::hardwareFingerPrint() {
  auto boot = systemBootTime();
  // The order, the commas and the "(null)" placeholder are part of the hashed text, so altering
  // any of them gives the same machine a new fingerprint. So does a restart, because the boot time
  // is included.
  std::string text = systemVersionCode() + "," + hardwareModel() + "," + systemVersion() + "," + totalDiskSpace() +
                     "," + totalMemeory() + "," + (isJailbroken() ? "1" : "0") + "," +
                     (boot ? boot->description() : std::string("(null)")) + "," + languageList() + "," +
                     timeZoneName() + "," + localeIdentifier();
  std::string digest = FNCHelper::SHA1(text);
  std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return "v1_" + digest;
}

// Prefers idfv() and falls back to a generated UUID when that is empty. deviceIdentifier() calls
// this with mutex_ held.
std::string FNCDevice::generateDeviceID() const {
  std::string v = idfv();
  return v.empty() ? FNCHelper::generateUUID() : v;
}

std::optional<std::string> FNCDevice::getProcessMemoryInfo() const {
  auto statm = facts_->readSystemFile("/proc/self/statm");
  auto stat = facts_->readSystemFile("/proc/self/stat");
  auto times = facts_->processTimes();
  // The report is whole or absent: one missing source, or a number below that cannot be read,
  // gives nothing.
  if (!statm || !stat || !times) return std::nullopt;
  // The first two numbers of statm are the total and resident sizes in pages; they become bytes
  // only when multiplied by the page size at the end.
  uint64_t sizePages = 0, residentPages = 0;
  {
    std::string_view s = *statm;
    auto r1 = std::from_chars(s.data(), s.data() + s.size(), sizePages);
    if (r1.ec != std::errc()) return std::nullopt;
    const char* p = r1.ptr;
    while (p < s.data() + s.size() && *p == ' ') ++p;
    if (std::from_chars(p, s.data() + s.size(), residentPages).ec != std::errc()) return std::nullopt;
  }
  // Fields after the command's closing parenthesis: state (3) ... minflt (10), cminflt (11), majflt (12).
  uint64_t minflt = 0, majflt = 0;
  {
    // The command name may itself contain blanks and parentheses, so the last ')' is the only
    // reliable point from which to count fields.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    while (!rest.empty() && fields.size() < 12) {
      while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      size_t sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
    }
    if (fields.size() < 10) return std::nullopt;  // fields[0] is field 3
    auto num = [](std::string_view f, uint64_t& out) { return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc(); };
    // Entry i holds field i + 3, so minflt, field 10, is entry 7 and majflt, field 12, is entry 9.
    if (!num(fields[7], minflt) || !num(fields[9], majflt)) return std::nullopt;
  }
  const uint64_t page = facts_->pageSize();
  const double now = std::chrono::duration<double>(platform::clock::wallNow().time_since_epoch()).count();
  // Total faults are the minor and major ones together, and page-ins are the major ones alone.
  // With 4096-byte pages, 500 resident pages are shown as 2048000 bytes.
  return platform::log::format(
      "\n                            timestamp : %.0f\n                resident memory bytes : %@\n"
      "                 virtual memory bytes : %@\n                          page faults : %@\n"
      "                             page-ins : %@\n                 copy-on-write faults : %@\n"
      "                    user time in task : %@\n                  system time in task : %@\n",
      now, residentPages * page, sizePages * page, minflt + majflt, majflt, 0, times->userSeconds,
      times->systemSeconds);
}

std::string FNCDevice::deviceName() const {
  auto k = facts_->kernelName();
  return k ? k->nodeName : std::string();
}

std::optional<double> FNCDevice::systemUpTime() const {
  auto uptime = facts_->readSystemFile("/proc/uptime");
  if (!uptime) return std::nullopt;
  double v = 0;
  // The file holds two numbers, and parsing stops at the blank after the first, which is the
  // seconds since boot.
  if (std::from_chars(uptime->data(), uptime->data() + uptime->size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

// Counts the processors online at the time of the call, so the answer can change while the process
// runs; sysconf() gives -1 on failure.
long FNCDevice::cpuCount() const { return ::sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace fennic
