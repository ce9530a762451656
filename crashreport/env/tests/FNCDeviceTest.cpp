// The machine's facts: the running machine's table in its formats, the same facts from a fixture
// with exact values, and the identifiers kept in the store.
#include "crashreport/env/FNCDevice.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "crashreport/env/FNCHelper.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/testing/Pattern.h"
#include "platform/testing/TempFolder.h"

using namespace fennic;
namespace sfs = std::filesystem;

namespace {

// Canned machine facts.
struct FakeFacts final : FNCSystemFacts {
  // Lookups go by the exact path or name, and a missing entry reads as nothing, just like a source
  // that cannot be read. The tests share this object with the device and change it afterwards to
  // see which answers are asked again.
  std::map<std::string, std::string> files, links, env;
  std::map<std::string, FNCFileSystemSizes> sizes;
  std::optional<FNCKernelName> kernel = FNCKernelName{"6.1.0-18-amd64", "x86_64", "box"};
  // 8 GiB, 8589934592 bytes. The unsigned 64-bit literal matters, since the shift would overflow
  // an int.
  uint64_t memory = 8ull << 30;
  // The list is not empty and holds no marker path, so by default the jailbreak check settles on
  // "no".
  std::vector<std::string> images = {"/opt/app/bin/app", "/lib/x86_64-linux-gnu/libc.so.6"};
  std::string home = "/home/u";
  std::optional<FNCProcessTimes> times = FNCProcessTimes{3, 1};

  std::optional<std::string> readSystemFile(const std::string& p) const override {
    // find() is used because the method is const and operator[] would insert an empty entry,
    // turning "missing" into "empty".
    auto it = files.find(p);
    return it == files.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> readLink(const std::string& p) const override {
    auto it = links.find(p);
    return it == links.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<FNCKernelName> kernelName() const override { return kernel; }
  std::optional<FNCFileSystemSizes> fileSystemSizes(const std::string& p) const override {
    auto it = sizes.find(p);
    return it == sizes.end() ? std::nullopt : std::optional(it->second);
  }
  uint64_t physicalMemory() const override { return memory; }
  // A fixed page size gives the page counts of /proc/self/statm exact byte values on every
  // machine.
  uint64_t pageSize() const override { return 4096; }
  std::optional<std::string> environment(const std::string& n) const override {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> loadedImagePaths() const override { return images; }
  std::string homeFolder() const override { return home; }
  std::optional<FNCProcessTimes> processTimes() const override { return times; }
  pid_t parentProcessId() const override { return 1; }
};

// Gives each test a folder of its own. Opening a store twice on it plays two runs of an
// application, so what the second store finds must have come from disk.
class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-env");
  }
  // This runs after the test body, when the stores held in its local variables are already
  // destroyed.
  void TearDown() override { sfs::remove_all(dir_); }
  // The path is the same on each call; a later store sees an earlier one's values once their file
  // operations are done.
  std::unique_ptr<FNCDataManager> openStore() { return std::make_unique<FNCDataManager>(dir_ + "/Application Support"); }
  std::string dir_;
};

// SHA1() gives lower-case digits while the fingerprint carries upper-case ones, so the expected
// text goes through here.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// The fallback is used only when the file cannot be opened; an empty file gives empty text.
// Trailing newlines and blanks are cut so that the value can serve as a prefix.
std::string fileOr(const std::string& path, const std::string& fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Every fact of the running machine is there, in the form the reports carry.
TEST(DeviceOnThisMachine, EveryFactInItsForm) {
  FNCDevice device;
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // Some machines, such as many containers and virtual ones, have no DMI product name. The model
  // must then be empty, so the pattern of its row depends on this value.
  const std::string dmi = fileOr("/sys/devices/virtual/dmi/id/product_name", "");
  struct Row {
    const char* fact;
    std::string value;
    const char* pattern;
  } rows[] = {
      {"systemVersionCode", device.systemVersionCode(), "^\\S+$"},
      {"systemVersion", device.systemVersion(), "^[0-9]+\\.[0-9]+\\.[0-9]+$"},
      {"fullSystemVersion", device.fullSystemVersion(), "^[0-9]+\\.[0-9]+\\.[0-9]+ \\(\\S+\\)$"},
      {"cpuArch", device.cpuArch(), "^\\S+$"},
      {"freeMemeory", device.freeMemeory(), "^[1-9][0-9]*$"},
      {"totalMemeory", device.totalMemeory(), "^[1-9][0-9]*$"},
      {"freeDiskSpace", device.freeDiskSpace(), "^[0-9]+$"},
      {"totalDiskSpace", device.totalDiskSpace(), "^[0-9]+$"},
      {"hardwareModel", device.hardwareModel(), dmi.empty() ? "^$" : "^.+$"},
      {"languageList", device.languageList(), "^[A-Za-z-]+(,[A-Za-z-]+)*$"},
      {"timeZoneName", device.timeZoneName(), "^\\S+$"},
      {"hardwareFingerPrint", device.hardwareFingerPrint(), "^v1_[0-9A-F]{40}$"},
      {"generateDeviceID", device.generateDeviceID(), "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"},
      {"getProcessMemoryInfo", device.getProcessMemoryInfo().value_or(""),
       "^\\n {28}timestamp : [0-9]+\\n {16}resident memory bytes : [1-9][0-9]*\\n {17}virtual memory bytes : "
       "[1-9][0-9]*\\n {26}page faults : [0-9]+\\n {29}page-ins : [0-9]+\\n {17}copy-on-write faults : 0\\n "
       "{20}user time in task : [0-9]+\\n {18}system time in task : [0-9]+\\n$"},
  };
  // findMatch() looks for the pattern anywhere in the text, so each pattern brings its own ^ and $
  // to cover the whole value.
  for (const Row& r : rows) EXPECT_TRUE(platform::testing::findMatch(r.value, r.pattern)) << r.fact << " = [" << r.value << "]";
  EXPECT_EQ(device.systemVersionCode(), u.release);
  EXPECT_EQ(device.cpuArch(), u.machine);
  // Three characters of "v1_" and forty hex digits.
  EXPECT_EQ(device.hardwareFingerPrint().size(), 43u);
  // Two calls must agree, so only facts that hold still may be hashed: total disk space is among
  // them, free space and free memory are not.
  EXPECT_EQ(device.hardwareFingerPrint(), device.hardwareFingerPrint());
  if (!dmi.empty()) {
    // Only the start is compared, because a product version may follow the name after a comma.
    EXPECT_TRUE(device.hardwareModel().starts_with(dmi));
  }
  // A release file that begins with a letter, such as "bookworm/sid", is left out, since the
  // version then comes from the kernel. Both "12.5" and a bare "12" give the prefix "12." here:
  // without a dot, substr() takes the whole text.
  if (std::string debian = fileOr("/etc/debian_version", ""); !debian.empty() && std::isdigit(debian[0])) {
    EXPECT_TRUE(device.systemVersion().starts_with(debian.substr(0, debian.find('.')) + "."));
  }
  auto boot = device.systemBootTime();
  ASSERT_TRUE(boot.has_value());
  EXPECT_LT(boot->unixSeconds(), platform::Date::now().unixSeconds());
  EXPECT_FALSE(device.isJailbroken());
  // The status has three values: 2 for examined without a marker, 1 for a marker found and 0 for
  // undetermined.
  EXPECT_EQ(device.jailbrokenStatus(), 2u);
  EXPECT_EQ(device.idfv(), "");
}

TEST(DeviceFromFixture, VersionsModelMemoryAndDisk) {
  auto facts = std::make_shared<FakeFacts>();
  facts->files["/etc/debian_version"] = "12.5\n";
  // Free memory is MemFree in kB times 1024, so 100 becomes 102400. The MemTotal of 16 kB
  // contradicts physicalMemory(), which shows that the total does not come from this file.
  facts->files["/proc/meminfo"] = "MemTotal:  16 kB\nMemFree:        100 kB\n";
  // The two folders give different sizes, so the expectations tell which is asked: the total of
  // 1000 comes from the home folder and the free 300 from its Documents.
  facts->sizes["/home/u"] = {1000, 400};
  facts->sizes["/home/u/Documents"] = {900, 300};
  FNCDevice d(facts);
  EXPECT_EQ(d.systemVersion(), "12.5.0");
  EXPECT_EQ(d.fullSystemVersion(), "12.5.0 (6.1.0-18-amd64)");
  EXPECT_EQ(d.freeMemeory(), "102400");
  EXPECT_EQ(d.totalMemeory(), std::to_string(8ull << 30));
  EXPECT_EQ(d.totalDiskSpace(), "1000");
  EXPECT_EQ(d.freeDiskSpace(), "300");
  EXPECT_EQ(d.systemName(), "Linux");
  EXPECT_EQ(d.deviceName(), "box");

  // No DMI: the empty model, asked again later (not kept).
  EXPECT_EQ(d.hardwareModel(), "");
  facts->files["/sys/devices/virtual/dmi/id/product_name"] = "ThinkPad X1\n";
  facts->files["/sys/devices/virtual/dmi/id/product_version"] = "Gen 9\n";
  // Name and version are each stripped of their newline and joined by a comma.
  EXPECT_EQ(d.hardwareModel(), "ThinkPad X1,Gen 9");

  // Unreadable sources.
  facts->files.clear();
  facts->sizes.clear();
  facts->kernel.reset();
  // A new device makes sure that nothing the first one may have kept answers for the sources just
  // removed.
  FNCDevice bare(facts);
  // With the kernel's release gone too, the version falls back to zeros. The other facts show
  // absence in their own ways: empty text for free memory, "0" for disk sizes, no value for boot
  // time and process memory.
  EXPECT_EQ(bare.systemVersion(), "0.0.0");
  EXPECT_EQ(bare.systemVersionCode(), "");
  EXPECT_EQ(bare.freeMemeory(), "");
  EXPECT_EQ(bare.freeDiskSpace(), "0");
  EXPECT_EQ(bare.totalDiskSpace(), "0");
  EXPECT_FALSE(bare.systemBootTime().has_value());
  EXPECT_FALSE(bare.getProcessMemoryInfo().has_value());
}

// A release file that starts with a number is preferred; otherwise the kernel's release is used.
// Either is brought to exactly three numbers: "12" is filled up to "12.0.0", and "6.18.44-fc"
// loses its suffix.
TEST(DeviceFromFixture, SystemVersionSources) {
  struct Case {
    std::optional<std::string> debian;
    std::string release, expected;
  } cases[] = {
      {"12.5\n", "6.1.0-18-amd64", "12.5.0"},
      {"12\n", "6.1.0", "12.0.0"},
      {"11.7.2", "5.10.0", "11.7.2"},
      {"bookworm/sid\n", "6.1.0-18-amd64", "6.1.0"},
      {std::nullopt, "6.18.44-fc", "6.18.44"},
  };
  for (const Case& c : cases) {
    auto facts = std::make_shared<FakeFacts>();
    // Without an entry the fake reports the file as unreadable, which is the last row's case.
    if (c.debian) facts->files["/etc/debian_version"] = *c.debian;
    facts->kernel = FNCKernelName{c.release, "x86_64", "box"};
    EXPECT_EQ(FNCDevice(facts).systemVersion(), c.expected) << c.debian.value_or("(none)");
  }
}

// LC_ALL wins over LANG, and the encoding or modifier after "." or "@" is cut. LANGUAGE is split
// at colons, loses its "C" and gets hyphens, so "de_DE:en_US:C" gives "de-DE,en-US"; without it
// the locale supplies the language, with "en" for C. The zone loses a leading colon or the
// zoneinfo folder, and is "UTC" when no source names one.
TEST(DeviceFromFixture, LocaleLanguagesAndZone) {
  struct Case {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files, links;
    std::string locale, country, languages, zone;
  } cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, {{"/etc/timezone", "Asia/Shanghai\n"}}, {}, "zh_CN", "CN", "zh-CN", "Asia/Shanghai"},
      {{{"LC_ALL", "de_DE@euro"}, {"LANG", "en_US.UTF-8"}, {"LANGUAGE", "de_DE:en_US:C"}, {"TZ", ":Europe/Berlin"}},
       {},
       {},
       "de_DE",
       "DE",
       "de-DE,en-US",
       "Europe/Berlin"},
      {{{"LANG", "C.UTF-8"}, {"TZ", "/usr/share/zoneinfo/Asia/Kolkata"}}, {}, {}, "C", "", "en", "Asia/Kolkata"},
      {{}, {}, {{"/etc/localtime", "/usr/share/zoneinfo/America/St_Johns"}}, "C", "", "en", "America/St_Johns"},
      {{}, {}, {}, "C", "", "en", "UTC"},
  };
  for (const Case& c : cases) {
    auto facts = std::make_shared<FakeFacts>();
    facts->env = c.env;
    facts->files = c.files;
    facts->links = c.links;
    FNCDevice d(facts);
    EXPECT_EQ(d.localeIdentifier(), c.locale);
    EXPECT_EQ(d.countryCode(), c.country);
    EXPECT_EQ(d.languageList(), c.languages);
    EXPECT_EQ(d.timeZoneName(), c.zone);
  }
}

// The fingerprint hashes the ten facts in their order, the boot time as a UTC text.
TEST(DeviceFromFixture, FingerprintOfTheTenFacts) {
  auto facts = std::make_shared<FakeFacts>();
  facts->files["/etc/debian_version"] = "12.5\n";
  facts->files["/sys/devices/virtual/dmi/id/product_name"] = "Box";
  // The boot time is the btime line, in seconds since 1970, found among the other lines of the
  // file.
  facts->files["/proc/stat"] = "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  facts->sizes["/home/u"] = {1000, 400};
  facts->env = {{"LANG", "zh_CN.UTF-8"}};
  facts->files["/etc/timezone"] = "Asia/Shanghai\n";
  FNCDevice d(facts);
  // The 0 after the memory size is the yes-or-no jailbreak answer and not the status, which would
  // be 2 here. The btime 1700000000 is written in UTC although the zone is Asia/Shanghai, so
  // travelling does not alter that field. Changing the order or form of a field changes the
  // fingerprint of every device.
  const std::string joined = "6.1.0-18-amd64,Box,12.5.0,1000," + std::to_string(8ull << 30) +
                             ",0,2023-11-14 22:13:20 +0000,zh-CN,Asia/Shanghai,zh_CN";
  EXPECT_EQ(d.hardwareFingerPrint(), "v1_" + upper(FNCHelper::SHA1(joined)));

  // A missing boot time is hashed as "(null)", so the field keeps its place and the later ones do
  // not move up.
  facts->files.erase("/proc/stat");
  // A loaded image with this path is enough to turn the answer to yes, which shows as 1 in the
  // joined text.
  facts->images.push_back("/Library/MobileSubstrate/x.dylib");
  FNCDevice other(facts);
  const std::string withoutBoot = "6.1.0-18-amd64,Box,12.5.0,1000," + std::to_string(8ull << 30) +
                                  ",1,(null),zh-CN,Asia/Shanghai,zh_CN";
  EXPECT_EQ(other.hardwareFingerPrint(), "v1_" + upper(FNCHelper::SHA1(withoutBoot)));
  EXPECT_EQ(other.jailbrokenStatus(), 1u);
}

// An empty image list proves nothing, so the answer is no but the status stays 0. That state is
// not kept: the same device looks again on the next call and settles on 2 once there are images.
TEST(DeviceFromFixture, MarkerStaysUndeterminedWithoutImages) {
  auto facts = std::make_shared<FakeFacts>();
  facts->images.clear();
  FNCDevice d(facts);
  EXPECT_FALSE(d.isJailbroken());
  EXPECT_EQ(d.jailbrokenStatus(), 0u);
  facts->images = {"/opt/app"};
  EXPECT_FALSE(d.isJailbroken());
  EXPECT_EQ(d.jailbrokenStatus(), 2u);
}

TEST(DeviceFromFixture, ProcessMemoryText) {
  auto facts = std::make_shared<FakeFacts>();
  // The first two fields are total and resident pages: 2000 * 4096 = 8192000 bytes virtual and 300
  // * 4096 = 1228800 bytes resident.
  facts->files["/proc/self/statm"] = "2000 300 100 10 0 50 0\n";
  // The command may hold blanks and parentheses; fields 10 and 12 are the fault counts.
  facts->files["/proc/self/stat"] = "42 (my (odd) app) S 1 42 42 0 -1 4194304 70 0 5 0 1 2 0 0 20 0 3 0\n";
  FNCDevice d(facts);
  auto text = d.getProcessMemoryInfo();
  ASSERT_TRUE(text.has_value());
  // The leading blanks are part of the expectation, since the labels are aligned to the right.
  EXPECT_NE(text->find("                resident memory bytes : 1228800\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("                 virtual memory bytes : 8192000\n"), std::string::npos);
  EXPECT_NE(text->find("                          page faults : 75\n"), std::string::npos);
  EXPECT_NE(text->find("                             page-ins : 5\n"), std::string::npos);
  // The 3 and the 1 come from processTimes(); the stat line carries 1 and 2 in its own time
  // fields, so a mix-up would show.
  EXPECT_NE(text->find("                    user time in task : 3\n"), std::string::npos);
  EXPECT_NE(text->find("                  system time in task : 1\n"), std::string::npos);
  // Without the closing parenthesis no field can be located, and the whole text is withheld
  // instead of being filled with zeros. The same device notices the change, so the files are read
  // on each call.
  facts->files["/proc/self/stat"] = "42 (cut";
  EXPECT_FALSE(d.getProcessMemoryInfo().has_value());
}

// The first block is the first run, where the identifier is made; the second store on the same
// folder is a later run, which has to find the same one.
TEST_F(TempStore, DeviceIdentifierIsMadeOnceAndKept) {
  std::string first;
  {
    auto store = openStore();
    // The store is declared before the device, so it is destroyed after it and the plain pointer
    // stays valid.
    FNCDevice d(std::make_shared<FakeFacts>(), store.get());
    first = d.deviceIdentifier();
    EXPECT_TRUE(platform::testing::fullMatch(first, "^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")) << first;
    EXPECT_EQ(d.deviceIdentifier(), first);
    // Making a new identifier also marks this run as the first installation.
    EXPECT_EQ(store->fetchValueForKey(std::string(FNCTemporaryValueFirstInstallation)), platform::Value(true));
    // The identifier must have reached the disk before this store goes and the next one opens.
    store->waitForFileOperations();
  }
  auto store = openStore();
  // The mark lives in memory only: the new store does not have it, although the identifier was
  // kept.
  EXPECT_TRUE(store->fetchValueForKey(std::string(FNCTemporaryValueFirstInstallation)).isNull());
  EXPECT_EQ(FNCDevice(std::make_shared<FakeFacts>(), store.get()).deviceIdentifier(), first);
  // A configured identifier (a memory entry of the start) hides the stored one.
  store->saveValue(platform::Value("configured-id"), std::string(FNCPersistentDeviceId));
  EXPECT_EQ(FNCDevice(std::make_shared<FakeFacts>(), store.get()).deviceIdentifier(), "configured-id");
}

TEST_F(TempStore, IdentityIdFromTheServiceIsKept) {
  auto store = openStore();
  FNCDevice d(std::make_shared<FakeFacts>(), store.get());
  EXPECT_EQ(d.oSKEL(), "");
  d.setOSKEL("");
  // An empty identity is dropped and not stored, so a later read finds no entry at all.
  EXPECT_TRUE(store->fetchValueForKey(std::string(FNCPersistentOSKEL)).isNull());
  d.setOSKEL("osk-1");
  EXPECT_EQ(d.oSKEL(), "osk-1");
  // A second device on the same store sees the value, so it is held by the store and not by the
  // device object.
  EXPECT_EQ(FNCDevice(std::make_shared<FakeFacts>(), store.get()).oSKEL(), "osk-1");
}
