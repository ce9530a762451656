// The bundle's versions and keys, the version check, and the executable image of this process.
#include "crashreport/env/FNCBundle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "crashreport/store/FNCDataManager.h"
#include "platform/testing/Pattern.h"
#include "platform/testing/TempFolder.h"

using namespace fennic;
namespace sfs = std::filesystem;

namespace {

// The bundle gets the store as a plain pointer, so a store passed here has to outlive it. Tests
// that only read the dictionary leave it null.
FNCBundle bundleWith(platform::Dictionary info, FNCDataManager* store = nullptr) {
  return FNCBundle("/Applications/T.app", std::move(info), std::nullopt, "T", store);
}

// The build-id as the binary tools print it, read from the file on disk.
std::string buildIdOfThisProgram() {
  // The link is resolved here, in the test process. Inside the command that popen() starts,
  // /proc/self/exe would name readelf itself.
  std::string cmd = "readelf -n " + sfs::read_symlink("/proc/self/exe").string() + " 2>/dev/null";
  // The deleter closes the pipe on each way out, including the return from inside the loop; a
  // failed popen() leaves null, for which no deleter runs.
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), &pclose);
  if (!p) return "";
  char line[512];
  while (fgets(line, sizeof line, p.get())) {
    std::vector<std::string> m;
    if (platform::testing::findMatch(line, "Build ID: ([0-9a-f]+)", &m)) return m[1];
  }
  // An empty text stands for a missing readelf as well as for a program without a build-id; the
  // caller stops the test on it.
  return "";
}

}  // namespace

// Version and build are joined by a dot when both are there, and either one stands alone without a
// stray dot. A value that is not text counts as absent, so the number 5 gives "". A customized
// version replaces the whole result: "2.0" and "7" with "9.9" give "9.9".
TEST(Bundle, FullVersion) {
  struct Case {
    platform::Value version, build;
    std::string custom, expected;
  } cases[] = {
      {platform::Value("3.2.1"), platform::Value("45"), "", "3.2.1.45"},
      {platform::Value("2.0"), platform::Value(), "", "2.0"},
      {platform::Value(""), platform::Value("7"), "", "7"},
      {platform::Value(), platform::Value("7"), "", "7"},
      {platform::Value(int32_t(5)), platform::Value(), "", ""},
      {platform::Value("2.0"), platform::Value("7"), "9.9", "9.9"},
  };
  for (const Case& c : cases) {
    platform::Dictionary info;
    // A null case leaves the key out of the dictionary, so the row tests a missing key and not a
    // stored null.
    if (!c.version.isNull()) info.set("CFBundleShortVersionString", c.version);
    if (!c.build.isNull()) info.set("CFBundleVersion", c.build);
    FNCBundle b = bundleWith(info);
    b.setCustomizedVersion(c.custom);
    EXPECT_EQ(b.fullBundleVersion(), c.expected) << c.version.description() << " / " << c.build.description();
  }
}

TEST(Bundle, InformationKeys) {
  FNCBundle b = bundleWith({{"CFBundleIdentifier", "com.veltrano.Aegiron"},
                            {"CFBundleDisplayName", "Aegiron"},
                            {"CFBundleName", "AegironName"},
                            {"CFBundleExecutable", "Aegiron"},
                            {"com.veltrano.trelm.uuid", "CI-1"}});
  EXPECT_EQ(b.bundleIdentifier(), "com.veltrano.Aegiron");
  EXPECT_EQ(b.applicatiionName(), "Aegiron");
  EXPECT_EQ(b.bundleName(), "AegironName");
  EXPECT_EQ(b.bundleExecutable(), "Aegiron");
  EXPECT_EQ(b.ciUUID(), "CI-1");
  EXPECT_EQ(b.customizedChannel(), "");
  EXPECT_EQ(b.objectValueFromInfoPlist("CFBundleIdentifier"), platform::Value("com.veltrano.Aegiron"));
  // A missing key reads as empty text, so callers need no check for absence.
  EXPECT_EQ(bundleWith({}).ciUUID(), "");
  EXPECT_EQ(bundleWith({}).applicatiionName(), "");
}

// isVersionChanged() compares the full version with the stored one and stores the new one when
// they differ, so a repeated call answers false. The first block leaves "1.0.3" in the folder; the
// second opens a new store there, as the next run of an application would.
TEST(Bundle, VersionChangeIsSeenOnceAfterAnUpdate) {
  std::string dir = platform::testing::makeTempFolder("fennic-bundle");
  ASSERT_FALSE(dir.empty());
  {
    FNCDataManager store(dir);
    FNCBundle b = bundleWith({{"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "3"}}, &store);
    EXPECT_TRUE(b.isVersionChanged());  // nothing stored yet
    EXPECT_FALSE(b.isVersionChanged());
    // The write has to be finished before the second store opens the same folder, or that store
    // could miss the version.
    store.waitForFileOperations();
  }
  {
    FNCDataManager store(dir);
    FNCBundle same = bundleWith({{"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "3"}}, &store);
    EXPECT_FALSE(same.isVersionChanged());
    FNCBundle updated = bundleWith({{"CFBundleShortVersionString", "1.1"}, {"CFBundleVersion", "1"}}, &store);
    // Two first callers at once: one of them sees the change.
    bool a = false, b = false;
    // Each thread writes its own flag and both are joined before the flags are read, so the test
    // itself has no data race. Unequal flags mean exactly one true.
    std::thread t1([&] { a = updated.isVersionChanged(); });
    std::thread t2([&] { b = updated.isVersionChanged(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
    EXPECT_EQ(store.fetchStringForKey(std::string(FNCPersistentAppVersion)), "1.1.1");
    updated.setCustomizedVersion("7.0");
    // The customized version takes part in the comparison: "7.0" differs from the stored "1.1.1".
    EXPECT_TRUE(updated.isVersionChanged());
    store.waitForFileOperations();
  }
  sfs::remove_all(dir);
}

TEST(ExecutableImage, BuildIdArchitectureAndBase) {
  auto image = FNCMainExecutableImage();
  ASSERT_TRUE(image.has_value());
  std::string expected = buildIdOfThisProgram();
  ASSERT_FALSE(expected.empty()) << "readelf found no build-id";
  // readelf prints lower-case digits while the image's uuid is upper-case. The cast is needed
  // because toupper() is undefined for negative char values.
  for (char& c : expected) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(image->uuid, expected);
  // Forty hex digits are a build-id of 20 bytes, so the test program must be linked with one of
  // that length.
  EXPECT_EQ(image->uuid.size(), 40u);
  EXPECT_EQ(image->arch, "x86_64");
  EXPECT_TRUE(platform::testing::fullMatch(image->baseAddress, "^0x[0-9a-f]{16}$")) << image->baseAddress;
  // The base is where the ELF header of this program is mapped.
  const auto* header = reinterpret_cast<const char*>(std::stoull(image->baseAddress, nullptr, 16));
  // The literal is split because "\x7fE" would take the E as one more hex digit.
  EXPECT_EQ(std::string(header, 4), "\x7f" "ELF");

  auto main = FNCBundle::mainBundle();
  EXPECT_EQ(main->executableUUID(), expected);
  EXPECT_EQ(main->executableArch(), "x86_64");
  EXPECT_EQ(main->bundlePath(), "");  // a test program lives in no bundle
  EXPECT_EQ(main->processName(), sfs::read_symlink("/proc/self/exe").filename().string());

  // The numbers are the machine field of an ELF header. One without a name here, such as 243,
  // reads as "unknown" and does not fail.
  struct Case {
    uint16_t machine;
    const char* name;
  } names[] = {{62, "x86_64"}, {3, "i386"}, {183, "arm64"}, {40, "arm-unknown"}, {20, "powerpc"}, {243, "unknown"}};
  for (const Case& c : names) EXPECT_EQ(FNCArchitectureName(c.machine), c.name);
}
