/*
 * Reads what a Linux machine says of itself and reshapes it into version text and a hardware
 * property list. Two paths run through it: os-release text is parsed into a map, which fills an
 * OSVersion and then the printed form; cpuinfo, meminfo and the DMI files fill one
 * HardwareProfile, which is then encoded as XML. The parsers take plain text and do no reading of
 * their own, so they can be tried without files. In a profile an empty string, a zero count or an
 * unset optional means not known, and the report leaves that entry out.
 */
#include "platform/sysinfo/SystemInfo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <unistd.h>

#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace platform::sysinfo {

namespace {

// Files of /proc and /sys are small; anything longer is cut (a fixture cannot make us read more).
constexpr size_t kMaxSourceSize = 1 << 20;

// The casts matter: isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Maps a system path under the root directory before reading. A failed read becomes nullopt and
// the error is dropped, since callers treat it as a field that is not known.
std::optional<std::string> readSource(std::string_view systemPath) {
  auto text = fs::readFile(root::path(systemPath));
  if (!text) return std::nullopt;
  std::string s = std::move(text.value());
  if (s.size() > kMaxSourceSize) s.resize(kMaxSourceSize);
  return s;
}

std::string dmi(std::string_view name) {
  auto text = readSource(std::string("/sys/class/dmi/id/") + std::string(name));
  return text ? std::string(trim(*text)) : std::string();
}

// One os-release value: unquoted (up to a comment), double-quoted with escapes, or single-quoted.
std::optional<std::string> unquote(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '"' || v.front() == '\'') {
    char q = v.front();
    std::string out;
    size_t i = 1;
    // Inside double quotes a backslash is dropped only before one of the four characters listed;
    // before anything else it stays, so "a\n" keeps both the backslash and the n. Single quotes
    // take everything literally.
    for (; i < v.size() && v[i] != q; ++i) {
      if (q == '"' && v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
        out += v[++i];
      } else {
        out += v[i];
      }
    }
    if (i >= v.size()) return std::nullopt;  // no closing quote
    // Only white space may follow the closing quote, so a comment after a quoted value also makes
    // the line malformed.
    if (!trim(v.substr(i + 1)).empty()) return std::nullopt;
    return out;
  }
  std::string out;
  for (char c : v) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '#') break;
    out += c;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // end is at most text.size(), so on the last line start becomes at least size + 1 and the loop
  // ends, with or without a final newline.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The key is not trimmed, so "NAME = x" has the key "NAME " and is skipped for its space.
    std::string_view key = line.substr(0, eq);
    bool keyOk = true;
    for (char c : key)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) keyOk = false;
    if (!keyOk) continue;
    // A key given twice keeps its last valid value; a malformed later line leaves the earlier
    // value standing.
    if (auto value = unquote(line.substr(eq + 1))) out[std::string(key)] = *value;
  }
  return out;
}

Result<OSVersion> osVersion() {
  // The root's own files when it has them (a root laid out as a whole system), else the machine's:
  // the version is the running system's, wherever the product's files live.
  Result<std::string> text = fs::posixError(ENOENT, "read", "/etc/os-release");
  // The first readable file wins as a whole; fields are not merged across files. When all four
  // fail, the error returned is that of the last one tried.
  for (const std::string& path : {root::path("/etc/os-release"), root::path("/usr/lib/os-release"),
                                  std::string("/etc/os-release"), std::string("/usr/lib/os-release")}) {
    text = fs::readFile(path);
    if (text) break;
  }
  if (!text) return text.error();
  auto fields = parseOsRelease(text.value());
  auto get = [&](const char* k) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  };
  OSVersion v;
  v.productName = get("NAME");
  if (v.productName.empty()) v.productName = "Linux";
  v.productVersion = get("VERSION_ID");
  if (v.productVersion.empty()) v.productVersion = get("VERSION");
  v.buildVersion = get("BUILD_ID");
  if (v.buildVersion.empty()) v.buildVersion = get("VERSION_CODENAME");
  return v;
}

std::string swVersText(const OSVersion& v) {
  return "ProductName:\t" + v.productName + "\nProductVersion:\t" + v.productVersion + "\nBuildVersion:\t" +
         v.buildVersion + "\n";
}

Result<std::string> swVers() {
  auto v = osVersion();
  if (!v) return v.error();
  return swVersText(v.value());
}

// Adds to p.logicalProcessors rather than setting it, so p should come in fresh. Packages and
// cores are worked out after the loop, because they need every line seen first.
void parseCpuInfo(std::string_view text, HardwareProfile& p) {
  std::set<std::string> physicalIds;
  int64_t coresPerPackage = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    if (key == "processor") {
      ++p.logicalProcessors;
    } else if (key == "model name" && p.cpuType.empty()) {
      p.cpuType = value;
    } else if (key == "cpu MHz" && !p.processorMHz) {
      char* endp = nullptr;
      double mhz = std::strtod(value.c_str(), &endp);
      // Text without a number leaves endp at the start; such a value is ignored and a later "cpu
      // MHz" line may still fill the field.
      if (endp != value.c_str() && std::isfinite(mhz) && mhz > 0) p.processorMHz = mhz;
    } else if (key == "physical id") {
      physicalIds.insert(value);
    } else if (key == "cpu cores" && coresPerPackage == 0) {
      coresPerPackage = std::strtoll(value.c_str(), nullptr, 10);
      if (coresPerPackage < 0) coresPerPackage = 0;
    }
  }
  // Eight processor entries with physical ids 0 and 1 and "cpu cores" 2 give 2 packages and 4
  // cores. Two entries with neither line give 1 package and 2 cores.
  p.packages = physicalIds.empty() ? (p.logicalProcessors > 0 ? 1 : 0) : int64_t(physicalIds.size());
  p.cores = coresPerPackage > 0 ? coresPerPackage * p.packages : p.logicalProcessors;
}

void parseMemInfo(std::string_view text, HardwareProfile& p) {
  size_t at = text.find("MemTotal:");
  // The name must begin a line, so a longer name that merely ends in "MemTotal:" is not taken.
  if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) return;
  // strtoull needs a terminated string, which a view does not promise, hence the copy; 9 is the
  // length of "MemTotal:".
  std::string rest(text.substr(at + 9, 64));
  char* endp = nullptr;
  unsigned long long kb = std::strtoull(rest.c_str(), &endp, 10);
  if (endp != rest.c_str() && kb > 0) p.memoryBytes = uint64_t(kb) * 1024;
}

HardwareProfile hardwareProfile() {
  HardwareProfile p;
  if (auto cpu = readSource("/proc/cpuinfo")) parseCpuInfo(*cpu, p);
  if (auto mem = readSource("/proc/meminfo")) parseMemInfo(*mem, p);
  p.manufacturer = dmi("sys_vendor");
  p.machineName = dmi("product_name");
  p.machineModel = dmi("product_version");
  p.serialNumber = dmi("product_serial");
  p.platformUUID = dmi("product_uuid");
  for (char& c : p.platformUUID) c = char(std::toupper(static_cast<unsigned char>(c)));
  p.bootRomVersion = dmi("bios_version");
  return p;
}

std::string hardwareProfileXml(const HardwareProfile& p, Date timeStamp) {
  Dictionary item;
  item.set("_name", "hardware_overview");
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) item.set(key, value);
  };
  text("cpu_type", p.cpuType);
  if (p.processorMHz) {
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.2f GHz", *p.processorMHz / 1000.0);
    item.set("current_processor_speed", std::string(speed));
  }
  if (p.cores > 0) item.set("number_processors", p.cores);
  if (p.packages > 0) item.set("packages", p.packages);
  if (p.memoryBytes) {
    double gb = double(*p.memoryBytes) / double(uint64_t(1) << 30);
    // Rounds to the nearest whole GB but never below 1: 16318480 kB is about 15.56 GB and is shown
    // as "16 GB".
    item.set("physical_memory", std::to_string(int64_t(std::llround(gb < 1 ? 1 : gb))) + " GB");
  }
  text("machine_name", p.machineName);
  text("machine_model", p.machineModel);
  text("manufacturer", p.manufacturer);
  text("serial_number", p.serialNumber);
  text("platform_UUID", p.platformUUID);
  text("boot_rom_version", p.bootRomVersion);

  Dictionary report;
  report.set("_dataType", "SPHardwareDataType");
  report.set("_detailLevel", int64_t(0));
  // item is moved from here, so every field must have been set before this point.
  report.set("_items", Array{Value(std::move(item))});
  report.set("_parentDataType", "SPRootDataType");
  report.set("_timeStamp", timeStamp);
  auto xml = plist::encodeXml(Value(Array{Value(std::move(report))}));
  // An encoding failure gives an empty string, not an error.
  return xml ? xml.value() : std::string();
}

std::string hardwareProfileXml() { return hardwareProfileXml(hardwareProfile(), Date::now()); }

uint64_t physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return uint64_t(pages) * uint64_t(pageSize);
}

}  // namespace platform::sysinfo
