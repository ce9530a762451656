// Helpers: time texts and zones, digests, the tracer check, the component list, the time offset,
// deployment settings and call-stack lines.
#include "crashreport/env/FNCHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crashreport/env/FNCCallStack.h"
#include "crashreport/env/FNCSettings.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/clock/Clock.h"
#include "platform/testing/Pattern.h"
#include "platform/testing/TempFolder.h"

using namespace fennic;
namespace sfs = std::filesystem;

TEST(TimeTexts, ZoneIsHoursAndMinutesEastOfUTC) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  // The offset is in seconds east of UTC. West of it the sign stands once in front and the minutes
  // are positive: -12600 seconds are 3 hours 30 minutes west, "-0330".
  struct Case {
    long east;
    const char* zone;
  } cases[] = {
      {8 * 3600, "+0800"}, {-5 * 3600, "-0500"}, {5 * 3600 + 1800, "+0530"}, {-(3 * 3600 + 1800), "-0330"},
      {0, "+0000"},        {5 * 3600 + 45 * 60, "+0545"}, {14 * 3600, "+1400"},
  };
  // The second argument is in microseconds and is cut to milliseconds, 987654 to 987. The offset
  // only labels the time; the hour is not shifted by it.
  for (const Case& c : cases)
    EXPECT_EQ(FNCHelper::formatFullTimeMs(t, 987654, c.east), std::string("2024-03-09 07:05:03.987 ") + c.zone);
}

TEST(TimeTexts, LocalTimeInAHalfHourZone) {
  // TZ belongs to the whole process, and tzset() makes the C library take over the new value. The
  // same pair is needed again for the change to UTC below.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // The wall time reads 22:13:20.123 UTC on 14 November 2023 while this clock is in place; five
  // and a half hours east that is 03:43:20.123 on the next day.
  platform::clock::ScopedClock clock(std::make_shared<platform::clock::VirtualClock>(
      platform::clock::now(), platform::clock::WallTime(std::chrono::milliseconds(1700000000123))));
  EXPECT_EQ(FNCHelper::getFullTimeMsStr(), "2023-11-15 03:43:20.123 +0530");
  // The fraction is dropped and not rounded, so .9 still shows second 20.
  EXPECT_EQ(FNCHelper::getFullTimeStrBy(1700000000.9), "2023-11-15 03:43:20");
  EXPECT_EQ(FNCHelper::currentTimeStamp(), 1700000000123);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FNCHelper::getFullTimeMsStr(), "2023-11-14 22:13:20.123 +0000");
}

TEST(Digests, SHA1OfTextsAndFiles) {
  EXPECT_EQ(FNCHelper::SHA1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The digest is taken over the bytes of the text, so this value depends on the source being
  // UTF-8.
  EXPECT_EQ(FNCHelper::SHA1("密码"), "c839a8ff17885af0b098662ccc3ac5e3111b3b3b");
  // Empty input gives empty text and not the digest of zero bytes, so callers can tell that there
  // was nothing to hash.
  EXPECT_EQ(FNCHelper::SHA1(""), "");
  // The process id keeps test processes that run at the same time from sharing the file.
  std::string path = "/tmp/fennic-sha1-" + std::to_string(getpid());
  {
    std::ofstream out(path);
    out << std::string(1000, 'a');  // several 256-byte pieces and a short one
  }
  EXPECT_EQ(FNCHelper::fileSHA1(path), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
  sfs::remove(path);
  // A file that cannot be read gives no value at all.
  EXPECT_FALSE(FNCHelper::fileSHA1(path).has_value());
}

// Only a number other than 0 after "TracerPid:" counts as a tracer. The line may come first and
// lack its newline; a missing line or an empty value means not traced.
TEST(Process, TracerLine) {
  struct Case {
    const char* status;
    bool traced;
  } cases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t1\n", false},
      {"Name:\tx\nTracerPid:\t4242\nUid:\t1\n", true},
      {"TracerPid:\t17", true},
      {"Name:\tx\n", false},
      {"TracerPid:\t\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FNCHelper::statusShowsTracer(c.status), c.traced) << c.status;
  EXPECT_EQ(FNCHelper::getProcessId(), getpid());
  EXPECT_EQ(FNCHelper::getParentProcessId(), getppid());
  EXPECT_FALSE(FNCHelper::getParentProcessName().empty());
}

TEST(Values, EmptyStrings) {
  EXPECT_TRUE(FNCHelper::isEmptyString(platform::Value()));
  // A value that is not text counts as empty, whatever it holds, so callers need not check the
  // type first.
  EXPECT_TRUE(FNCHelper::isEmptyString(platform::Value(int32_t(3))));
  EXPECT_TRUE(FNCHelper::isEmptyString(platform::Value("")));
  EXPECT_FALSE(FNCHelper::isEmptyString(platform::Value("x")));
  EXPECT_TRUE(FNCHelper::isEmptyString(std::optional<std::string>()));
  EXPECT_EQ(FNCHelper::getBuildType(), "unknown");
}

class HelperFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-helper");
  }
  void TearDown() override {
    // The defaults are shared by the whole process. They are taken out before the folder goes, so
    // that no later test works on a deleted property list.
    FNCHelper::setStandardUserDefaults(nullptr);
    sfs::remove_all(dir_);
  }
  std::string dir_;
};

// The entries come in the order they were put in, "b" before "a", and are not sorted. Each ends
// with a blank, the last one too. A stored value that is not a dictionary reads as an empty list.
TEST_F(HelperFolder, ComponentListInTheDictionaryOrder) {
  auto defaults = platform::defaults::UserDefaults::atPath(dir_ + "/d.plist");
  FNCHelper::setStandardUserDefaults(defaults);
  EXPECT_EQ(FNCHelper::componentInfos(), "");
  ASSERT_TRUE(defaults->set(FNCSDKInfosKey, platform::Value("not a dictionary")));
  EXPECT_EQ(FNCHelper::componentInfos(), "");
  ASSERT_TRUE(defaults->set(FNCSDKInfosKey, platform::Value(platform::Dictionary{{"b", "2.0"}, {"a", "1.0"}})));
  EXPECT_EQ(FNCHelper::componentInfos(), "[b,2.0] [a,1.0] ");
}

// The offset is in the timestamp's own unit and is added with its sign: 1000 + (-250) = 750. A
// missing offset or one stored as text, such as "25", leaves the timestamp as it was.
TEST_F(HelperFolder, ServerClockOffset) {
  FNCDataManager store(dir_ + "/Application Support");
  EXPECT_EQ(FNCHelper::fixedTimestamp(1000, &store), 1000);
  store.saveValue(platform::Value("25"), std::string(FNCTimeDeltaKey));
  EXPECT_EQ(FNCHelper::fixedTimestamp(1000, &store), 1000);
  store.saveValue(platform::Value(int64_t(-250)), std::string(FNCTimeDeltaKey));
  EXPECT_EQ(FNCHelper::fixedTimestamp(1000, &store), 750);
}

TEST(Settings, ReportAddressesAndHosts) {
  FNCSettings d;
  EXPECT_EQ(d.tlsRequestUrl(), "https://localhost/analytics/wexosync");
  EXPECT_EQ(d.httpRequestUrl(), "http://localhost/analytics/wexosync");
  EXPECT_EQ(d.encKey, "&~%P=P%?");
  EXPECT_EQ(d.strategyKey, "R[#M$N#]");
  // A host may carry a port, and an IPv6 address stands in brackets. A scheme, a user part, a
  // path, a port above 65535 or a value that is not text rejects the entry as a whole, and
  // "localhost" stays. The reachability name drops port and brackets: "[::1]:8443" gives "::1".
  struct Case {
    platform::Value host;
    std::string expectedHost, reachability;
  } cases[] = {
      {platform::Value("reports.example.net"), "reports.example.net", "reports.example.net"},
      {platform::Value("127.0.0.1:8443"), "127.0.0.1:8443", "127.0.0.1"},
      {platform::Value("[::1]:8443"), "[::1]:8443", "::1"},
      {platform::Value("evil.example/x"), "localhost", "localhost"},
      {platform::Value("user@evil.example"), "localhost", "localhost"},
      {platform::Value("host:99999"), "localhost", "localhost"},
      {platform::Value("https://host"), "localhost", "localhost"},
      {platform::Value(int32_t(7)), "localhost", "localhost"},
  };
  for (const Case& c : cases) {
    FNCSettings s = FNCSettings::fromDictionary(platform::Dictionary{{"reportHost", c.host}});
    EXPECT_EQ(s.reportHost, c.expectedHost) << c.host.description();
    EXPECT_EQ(s.reachabilityHostName(), c.reachability);
  }
  FNCSettings s = FNCSettings::fromDictionary(
      platform::Dictionary{{"reachabilityHost", "www.example.net"}, {"encKey", "12345678"}, {"strategyKey", "abcdefgh"}});
  // A reachability host of its own takes precedence over the one derived from the report host.
  EXPECT_EQ(s.reachabilityHostName(), "www.example.net");
  EXPECT_EQ(s.encKey, "12345678");
  EXPECT_EQ(s.strategyKey, "abcdefgh");
  // The report service's anchors: an absolute path, or the process's trust.
  EXPECT_EQ(d.caFile, "");
  EXPECT_EQ(FNCSettings::fromDictionary(platform::Dictionary{{"caFile", "/etc/aegiron/report-ca.pem"}}).caFile,
            "/etc/aegiron/report-ca.pem");
  EXPECT_EQ(FNCSettings::fromDictionary(platform::Dictionary{{"caFile", "relative/ca.pem"}}).caFile, "");
}

TEST_F(HelperFolder, SettingsFileNamedByTheEnvironment) {
  std::string path = dir_ + "/fennic.plist";
  {
    std::ofstream out(path);
    out << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>reportHost</key><string>127.0.0.1:9443</string></dict></plist>)";
  }
  setenv(std::string(FNCSettingsEnvironmentVariable).c_str(), path.c_str(), 1);
  // Without given settings, install() reads the file named by the variable, so the variable has to
  // be set first.
  FNCSettings::install(std::nullopt);
  EXPECT_EQ(FNCSettings::current().tlsRequestUrl(), "https://127.0.0.1:9443/analytics/wexosync");
  FNCSettings other;
  other.reportHost = "10.0.0.1";
  // Given settings win even though the variable still names a file.
  FNCSettings::install(other);
  EXPECT_EQ(FNCSettings::current().reportHost, "10.0.0.1");
  // The environment is shared with later tests, which could otherwise read a file that is gone.
  unsetenv(std::string(FNCSettingsEnvironmentVariable).c_str());
}

// Kept out of line so that the function has a frame of its own; inlined, its name would be missing
// from the first line.
__attribute__((noinline)) std::vector<std::string> stackOfThisTest() { return FNCCallStackSymbols(); }

TEST(CallStack, LinesCarryIndexModuleAddressAndSymbol) {
  EXPECT_EQ(FNCFormatCallStackLine(3, "Aegiron", 0x55d0c8a1b2c3, "main", 42),
            "3   Aegiron                             0x000055d0c8a1b2c3 main + 42");
  // The module column has a minimum width only: a name of 40 characters is not cut and still gets
  // one blank before the address.
  EXPECT_EQ(FNCFormatCallStackLine(12, std::string(40, 'm'), 1, "f", 0),
            "12  " + std::string(40, 'm') + " 0x0000000000000001 f + 0");

  auto lines = stackOfThisTest();
  // The lines are indexed below, so too short a stack has to end the test here.
  ASSERT_GE(lines.size(), 2u);
  const std::string self = sfs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(lines[0].find(" " + self + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" stackOfThisTest"), std::string::npos) << lines[0];
  // The symbol part allows blanks, because a readable C++ name can contain them; the module part
  // does not.
  const char* form = "^[0-9]+\\s+\\S+\\s+0x[0-9a-f]{16} .+ \\+ [0-9]+$";
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(platform::testing::fullMatch(lines[i], form)) << lines[i];
    // The blank after the index matters, as "1" alone would also match a line that begins with
    // "12".
    EXPECT_TRUE(lines[i].starts_with(std::to_string(i) + " ")) << lines[i];
  }
}
