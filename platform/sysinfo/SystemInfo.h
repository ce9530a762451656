// What the machine says of itself, produced in-process from files under the root directory (so
// tests lay out a fixture): the operating system's version, in the form of the platform's version
// tool, and the hardware profile, in the form of its profiler's XML report of the hardware.
//
// Sources (under platform::root):
//   version   /etc/os-release, else /usr/lib/os-release; a root that has neither (the product's
//             own places only, as a test root) gives the machine's own files of those names
//   hardware  /proc/cpuinfo, /proc/meminfo and /sys/class/dmi/id/{sys_vendor, product_name,
//             product_version, product_serial, product_uuid, bios_version}
// A source that is missing or unreadable leaves its fields out; nothing here fails because of it.
//
// Thread-safety: plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace platform::sysinfo {

// The assignments of an os-release file: KEY=value lines; a value may be quoted with double quotes
// (backslash escapes \" \\ \$ \` inside) or single quotes; blank lines, comments and malformed
// lines are skipped.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

struct OSVersion {
  std::string productName;     // NAME ("Linux" when absent)
  std::string productVersion;  // VERSION_ID, else VERSION
  std::string buildVersion;    // BUILD_ID, else VERSION_CODENAME
};
// Fails (NSPOSIXErrorDomain) when no os-release file can be read, neither the root's nor the
// machine's.
Result<OSVersion> osVersion();

// "ProductName:\t<name>\nProductVersion:\t<version>\nBuildVersion:\t<build>\n"
std::string swVersText(const OSVersion& version);
// The same for this machine; the read error when there is no os-release file.
Result<std::string> swVers();

struct HardwareProfile {
  std::string cpuType;                      // "model name" of the first processor
  std::optional<double> processorMHz;       // "cpu MHz" of the first processor
  int64_t logicalProcessors = 0;            // "processor" entries
  int64_t packages = 0;                     // distinct "physical id" values (1 when none is given)
  int64_t cores = 0;                        // packages x "cpu cores", else the logical count
  std::optional<uint64_t> memoryBytes;      // MemTotal
  std::string manufacturer, machineName, machineModel, serialNumber, platformUUID, bootRomVersion;
};
// Parses the text of a cpuinfo and a meminfo file into the profile's processor and memory fields.
void parseCpuInfo(std::string_view text, HardwareProfile& profile);
void parseMemInfo(std::string_view text, HardwareProfile& profile);
// The profile of this machine.
HardwareProfile hardwareProfile();

// The machine's physical memory in bytes, as the kernel counts it (the page count times the page
// size; not read under the root). 0 when the kernel does not say.
uint64_t physicalMemory();

// The profiler's report: an XML property list holding an array with one dictionary
// {"_dataType": "SPHardwareDataType", "_detailLevel": 0, "_parentDataType": "SPRootDataType",
//  "_timeStamp": <date>, "_items": [{"_name": "hardware_overview", "cpu_type", "current_processor_speed"
//  ("2.40 GHz"), "number_processors", "packages", "physical_memory" ("16 GB"), "machine_name",
//  "machine_model", "manufacturer", "serial_number", "platform_UUID", "boot_rom_version"}]};
// fields that are not known are left out.
std::string hardwareProfileXml(const HardwareProfile& profile, Date timeStamp);
std::string hardwareProfileXml();

}  // namespace platform::sysinfo
