/*
 * Tests the version and hardware code at two levels: the parsers on literal text, and the whole
 * path from files to output. For the second, a FixtureRoot makes a temporary folder the root
 * directory while it lives, and each test writes there just the system files it needs. Reports are
 * decoded again and compared field by field, so the tests do not depend on the XML's layout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "platform/sysinfo/SystemInfo.h"
#include "platform/testing/TempFolder.h"

using namespace platform;
using namespace platform::sysinfo;
namespace stdfs = std::filesystem;

namespace {

// Holds the root override for one test's scope. The folder must exist before the override is made,
// and the destructor undoes the two in reverse: the override goes first, then the folder with all
// that was written.
class FixtureRoot {
 public:
  FixtureRoot() {
    dir_ = platform::testing::makeTempFolder("agsysinfo");
    scoped_ = std::make_unique<root::ScopedRoot>(dir_);
  }
  ~FixtureRoot() {
    scoped_.reset();
    stdfs::remove_all(dir_);
  }
  void write(const std::string& systemPath, const std::string& text) {
    // Joined as strings because systemPath begins with a slash; the path operator / would discard
    // dir_ for an absolute right-hand side and write to the real system path.
    stdfs::path p = dir_ + systemPath;
    stdfs::create_directories(p.parent_path());
    // Opening truncates, so a second write to the same path replaces the file. The temporary
    // stream closes at the end of the statement, so the text is there for the next read.
    std::ofstream(p) << text;
  }

 private:
  std::string dir_;
  std::unique_ptr<root::ScopedRoot> scoped_;
};

// A case without a value expects the key to be absent from the map, which differs from EMPTY=,
// where the key is present with an empty value.
TEST(OsRelease, ParsesTheFileFormat) {
  struct Case {
    const char* line;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"", "NAME", "Debian GNU/Linux"},
      {"VERSION_ID=12", "VERSION_ID", "12"},
      {"ID='debian'", "ID", "debian"},
      {"PRETTY=\"a \\\"quoted\\\" \\\\ word\"", "PRETTY", "a \"quoted\" \\ word"},
      {"  SPACED=value   ", "SPACED", "value"},
      {"TRAIL=value # comment", "TRAIL", "value"},
      {"EMPTY=", "EMPTY", ""},
      {"OPEN=\"no end", "OPEN", std::nullopt},
      {"AFTER=\"x\" y", "AFTER", std::nullopt},
      {"BAD-KEY=1", "BAD-KEY", std::nullopt},
      {"# NAME=commented", "NAME", std::nullopt},
      {"=novalue", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto fields = parseOsRelease(c.line);
    auto it = fields.find(c.key);
    if (c.value) {
      ASSERT_NE(it, fields.end()) << c.line;
      EXPECT_EQ(it->second, *c.value) << c.line;
    } else {
      EXPECT_EQ(it, fields.end()) << c.line;
    }
  }
}

TEST(SwVers, FromTheRootsOsReleaseWithItsFallbacks) {
  FixtureRoot root;
  // A root without one reads the machine's own.
  for (const char* machine : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(machine);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = swVers();
    ASSERT_TRUE(v.ok()) << "the machine's " << machine;
    auto fields = parseOsRelease(text);
    // operator[] yields an empty string when the machine's file has no VERSION_ID, and the search
    // then asks only for the label.
    EXPECT_NE(v.value().find("ProductVersion:\t" + fields["VERSION_ID"]), std::string::npos) << v.value();
    break;
  }

  // Only the second choice exists in the root at this point, and it lacks VERSION_ID and BUILD_ID,
  // so both fallback fields are exercised.
  root.write("/usr/lib/os-release", "NAME=Vendor\nVERSION=\"3 (x)\"\nVERSION_CODENAME=x\n");
  auto fallback = swVers();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value(), "ProductName:\tVendor\nProductVersion:\t3 (x)\nBuildVersion:\tx\n");

  // With both files present, the one in /etc must win.
  root.write("/etc/os-release",
             "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
             "VERSION_CODENAME=bookworm\nBUILD_ID=20240101\n");
  auto v = swVers();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), "ProductName:\tDebian GNU/Linux\nProductVersion:\t12\nBuildVersion:\t20240101\n");

  // The file in /usr/lib still has a name and a version, yet neither shows: fallback is between
  // whole files, not field by field.
  root.write("/etc/os-release", "ID=minimal\n");
  EXPECT_EQ(swVers().value(), "ProductName:\tLinux\nProductVersion:\t\nBuildVersion:\t\n");
}

// In the first case "cpu cores" appears only under the first two processors, which is enough: 2
// cores times 2 distinct physical ids gives 4.
TEST(HardwareProfile, CountsProcessorsPackagesAndCores) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    int64_t logical, packages, cores;
  } cases[] = {
      {"two packages of two cores, hyper-threaded",
       "processor\t: 0\nmodel name\t: Xeon\ncpu MHz\t\t: 2400.000\nphysical id\t: 0\ncpu cores\t: 2\n\n"
       "processor\t: 1\nphysical id\t: 0\ncpu cores\t: 2\n\nprocessor\t: 2\nphysical id\t: 0\n\n"
       "processor\t: 3\nphysical id\t: 0\n\nprocessor\t: 4\nphysical id\t: 1\n\nprocessor\t: 5\nphysical id\t: 1\n\n"
       "processor\t: 6\nphysical id\t: 1\n\nprocessor\t: 7\nphysical id\t: 1\n",
       8, 2, 4},
      {"no topology (a virtual machine)", "processor\t: 0\nprocessor\t: 1\n", 2, 1, 2},
      {"empty", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    HardwareProfile p;
    parseCpuInfo(c.cpuinfo, p);
    EXPECT_EQ(p.logicalProcessors, c.logical) << c.name;
    EXPECT_EQ(p.packages, c.packages) << c.name;
    EXPECT_EQ(p.cores, c.cores) << c.name;
  }
}

TEST(HardwareProfile, ReportFromTheRootsFixture) {
  FixtureRoot root;
  root.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2400.000\n"
                              "physical id\t: 0\ncpu cores\t: 1\n");
  root.write("/proc/meminfo", "MemTotal:       16318480 kB\nMemFree:         1000 kB\n");
  root.write("/sys/class/dmi/id/sys_vendor", "Maker Inc.\n");
  root.write("/sys/class/dmi/id/product_name", "Model X\n");
  root.write("/sys/class/dmi/id/product_serial", "SER123\n");
  root.write("/sys/class/dmi/id/product_uuid", "4c4c4544-0000\n");

  // A fixed date makes the time stamp comparable. The expected "2.40 GHz" comes from 2400.000 MHz,
  // and "16 GB" from 16318480 kB, about 15.56 GB rounded.
  auto xml = hardwareProfileXml(hardwareProfile(), Date{1000});
  auto decoded = plist::decode(std::string_view(xml));
  ASSERT_TRUE(decoded.ok()) << xml;
  const Value& report = decoded.value().at(0);
  EXPECT_EQ(report["_dataType"], Value("SPHardwareDataType"));
  EXPECT_EQ(report["_timeStamp"], Value(Date{1000}));
  const Value& item = report["_items"].at(0);
  EXPECT_EQ(item["_name"], Value("hardware_overview"));
  EXPECT_EQ(item["cpu_type"], Value("Test CPU @ 2.40GHz"));
  EXPECT_EQ(item["current_processor_speed"], Value("2.40 GHz"));
  EXPECT_EQ(item["number_processors"], Value(int64_t(1)));
  EXPECT_EQ(item["physical_memory"], Value("16 GB"));
  EXPECT_EQ(item["manufacturer"], Value("Maker Inc."));
  EXPECT_EQ(item["machine_name"], Value("Model X"));
  EXPECT_EQ(item["serial_number"], Value("SER123"));
  EXPECT_EQ(item["platform_UUID"], Value("4C4C4544-0000"));
  EXPECT_TRUE(item["machine_model"].isNull()) << "a missing source leaves its field out";
  EXPECT_TRUE(item["boot_rom_version"].isNull());
}

TEST(HardwareProfile, AnEmptyRootGivesAReportWithoutFields) {
  FixtureRoot root;
  auto decoded = plist::decode(std::string_view(hardwareProfileXml()));
  ASSERT_TRUE(decoded.ok());
  const Value& item = decoded.value().at(0)["_items"].at(0);
  ASSERT_TRUE(item.isDictionary());
  // The one entry left is "_name", which is set unconditionally; zero counts are omitted just like
  // empty strings.
  EXPECT_EQ(item.asDictionary()->size(), 1u);
}

}  // namespace
